Benchmark template: the complete request of bench/run.sh.  One main message to the two
listed recipients, one automatic reply to the visitor, one record in data.txt and the
success page.  run.sh writes the mail sink's address in place of the SMTPSERVER marker.

<SENDER>bench@x.test</SENDER>
<SMTPSERVER>@SMTP@</SMTPSERVER>
<RECIPIENTS>a@x.test b@x.test</RECIPIENTS>
<SUBJECT>Contact form: message from $name$</SUBJECT>
<MSGBODY>A visitor has written through the contact form.

Name:    $name$
E-mail:  $email$

Message:
$message$
</MSGBODY>
<RSUBJECT>Thank you for your message</RSUBJECT>
<RMSGBODY>Hello $name$,

thank you for writing to us.  We have received your message
and will answer it as soon as we can.
</RMSGBODY>
<DFILE>data.txt</DFILE>
<DFILEFORMAT>contact;$systemdate$;$systemtime$;$name$;$email$</DFILEFORMAT>
<SUCCEEDMSG><head><title>Thank you</title></head>
<body><h1>Thank you, $name$!</h1><p>BENCH-OK: your message is on its way.</p></body>
</SUCCEEDMSG>
<ERRTEMPLATE><head><title>Not sent</title></head><body><ul>$err$</ul></body></ERRTEMPLATE>
<FORMDATA>
<NAME="to1" SENDTO>
<NAME="to2" SENDTO>
<NAME="name" REQUIRED>
<NAME="email" REQUIRED TYPE="EMAIL" RESPONDTO>
<NAME="message" REQUIRED>
</FORMDATA>
