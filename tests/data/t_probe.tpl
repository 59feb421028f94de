Probe form of the intake tests (probe.html): three free fields and one that the
form never sends, so that every request ends with the error page, which shows the
values exactly as they arrived.

<SENDER>forms@example.com</SENDER>
<SMTPSERVER>127.0.0.1:2525</SMTPSERVER>
<RECIPIENTS>owner@example.com</RECIPIENTS>
<SUBJECT>Probe</SUBJECT>
<MSGBODY>a=$a$ b=$b$ c=$c$</MSGBODY>
<SUCCEEDMSG>Thank you.</SUCCEEDMSG>
<ERRTEMPLATE>a=[$a$] b=[$b$] c=[$c$]$err$</ERRTEMPLATE>

<FORMDATA>
<NAME="a">
<NAME="b">
<NAME="c">
<NAME="stop" REQUIRED REQUIREDERR="stop">
</FORMDATA>
