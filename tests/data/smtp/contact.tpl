Contact form of the test site.  The message goes to the address in the hidden field "to"
and, when the form has one, to "cc".  Both may only name the addresses listed below.

<SENDER>webmaster@example.org</SENDER>
<SMTPSERVER>127.0.0.1:PORT</SMTPSERVER>
<RECIPIENTS>owner@example.org, sales@example.org; ann bob
carol@example.org</RECIPIENTS>

<SUBJECT>Contact from $name$ for $to$</SUBJECT>
<MSGBODY>Name: $name$
For: $to$
Message:
$message$
</MSGBODY>

<SUCCEEDMSG>Thank you, $name$. Sent to $to$.</SUCCEEDMSG>
<ERRTEMPLATE>Please correct: <ul>$err$</ul></ERRTEMPLATE>

<FORMDATA>
<NAME="name" REQUIRED>
<NAME="message">
<NAME="to" SENDTO>
<NAME="cc" SENDTO>
</FORMDATA>
