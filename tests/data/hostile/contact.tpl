Contact form of the hostile-input tests.  Every value a visitor sends reaches a page, a
header, an SMTP command, a message text or the data file somewhere below, and the tests
attack each of them.  The tests point SMTPSERVER at their own mail server.

<SENDER>forms@ok.test</SENDER>
<SMTPSERVER>127.0.0.1:25</SMTPSERVER>
<RECIPIENTS>owner@ok.test</RECIPIENTS>

<SUBJECT>Message from $name$</SUBJECT>
<RSUBJECT>Re: $name$</RSUBJECT>

<MSGBODY>Name: $name$
E-mail: $email$
Browser: $http_user_agent$
Message:
$message$
</MSGBODY>

<RMSGBODY>Hello $name$,
we have your message:
$message$
</RMSGBODY>

<DFILE>contact-log.txt</DFILE>
<DFILEFORMAT>$name$;$email$;$message$</DFILEFORMAT>

<SUCCEEDMSG><h1>Thank you, $name$</h1>
<p>$message$</p>
<p>$http_user_agent$</p></SUCCEEDMSG>

<ERRTEMPLATE><h1>Not sent, $name$</h1>
<p>$message$</p>
<p>$http_user_agent$</p>
<ul>$err$</ul></ERRTEMPLATE>

<FORMDATA>
<NAME="name" REQUIRED REQUIREDERR="Please give your name.">
<NAME="email" REQUIRED TYPE="EMAIL" RESPONDTO REQUIREDERR="Please give your e-mail address.">
<NAME="message">
<NAME="recipient" SENDTO>
</FORMDATA>
