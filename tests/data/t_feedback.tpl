Feedback form of the village library (feedback.html).
The form posts to /cgi-bin/postlark?t_feedback.tpl; the hidden field "desk"
names the library's desk, which receives every message.

<SENDER>library@example.org</SENDER>
<SMTPSERVER>127.0.0.1:2525</SMTPSERVER>
<RECIPIENTS>desk@example.org</RECIPIENTS>

<SUBJECT>Feedback from $name$</SUBJECT>
<RSUBJECT>Thank you for your feedback</RSUBJECT>

<MSGBODY>Name: $name$
Card number: $card$
E-mail: $email$
Comment:
$comment$
</MSGBODY>

<RMSGBODY>Dear $name$, thank you for your feedback.</RMSGBODY>

<DFILE>feedback-log.txt</DFILE>
<DFILEFORMAT>$name$;$card$;$email$</DFILEFORMAT>

<SUCCEEDMSG><h1>Thank you, $name$!</h1></SUCCEEDMSG>

<ERRTEMPLATE><h1>Please check your feedback</h1>
<ul>$err$</ul>
<p>Name given: $name$</p></ERRTEMPLATE>

<FORMDATA>
<NAME="name" REQUIRED REQUIREDERR="Please tell us your name.">
<NAME="card" TYPE="INT" TYPEERR="Your card number has digits only.">
<NAME="email" TYPE="EMAIL">
<NAME="comment">
<NAME="desk" SENDTO>
</FORMDATA>
