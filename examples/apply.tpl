Postlark template for the job application form of www.example.com (apply.html).

The form posts to /cgi-bin/postlark?apply.tpl as multipart/form-data, with the applicant's
CV as a file.  Every application goes to the hiring desk with the CV attached; the
applicant gets a short confirmation, without the CV, at the address typed into the form.
Each application also leaves one line in /var/lib/postlark/apply-log.txt, with the CV's
file name (never its contents): data files live outside every folder the web server maps,
and never beside the templates.  The CV itself is only mailed, never stored.

The pages begin with <html lang="en"> and keep their content in <main>, and the error
page's link goes back in the browser's history, as in contact.tpl.  A browser does not
keep a chosen file when it goes back: the applicant chooses the CV again.

Only the sections between their tags count; text outside them, like these lines, is
ignored.  Keep the sender and the server on one line with their tags: nothing between
the tags is trimmed.

<SENDER>jobs@example.com</SENDER>
<SMTPSERVER>localhost</SMTPSERVER>

The hidden recipient field of the form may only name these addresses.
<RECIPIENTS>hiring@example.com</RECIPIENTS>

The largest body this form takes: a CV of 5 MB, the other fields and the multipart lines
around them.  The web server's own limit must be at least as large (lighttpd
server.max-request-size, Apache LimitRequestBody, nginx client_max_body_size).
<MAXUPLOAD>6M</MAXUPLOAD>

<SUBJECT>Application from $name$</SUBJECT>

<MSGBODY>A new application has come in through the application form.

Name:      $name$
E-mail:    $email$
CV:        $cv$ (attached)
Sent from: $remote_addr$

Message:
$message$
</MSGBODY>

<RSUBJECT>Your application at www.example.com</RSUBJECT>

<RMSGBODY>Hello,

thank you for your application.  We have received it together with your CV
and will come back to you as soon as we have read it.

The hiring team at www.example.com
</RMSGBODY>

Each remote address may send five applications an hour, and an address gets the
automatic reply at most once a day: both are counted in the state file.
<LIMIT>5 per hour</LIMIT>
<STATEFILE>/var/lib/postlark/apply-state</STATEFILE>

<DFILE>/var/lib/postlark/apply-log.txt</DFILE>
<DFILEFORMAT>apply;$systemdate$;$systemtime$;$name$;$email$;$cv$</DFILEFORMAT>

<SUCCEEDMSG><html lang="en">
<head>
<meta charset="utf-8">
<title>Thank you for your application</title>
</head>
<body>
<main>
<h1>Thank you, $name$!</h1>
<p>Your application and your CV ($cv$) are on their way.  We will answer you at $email$.</p>
<p><a href="/apply.html">Back to the application form</a></p>
</main>
</body>
</html>
</SUCCEEDMSG>

<ERRTEMPLATE><html lang="en">
<head>
<meta charset="utf-8">
<title>Your application was not sent</title>
</head>
<body>
<main>
<h1>Your application was not sent</h1>
<p>Please go back to the form and correct the following:</p>
<ul>$err$</ul>
<p><a href="/apply.html" onclick="if (history.length > 1) { history.back(); return false; }">Back to the application form</a></p>
</main>
</body>
</html>
</ERRTEMPLATE>

The fields of apply.html.  The address typed into the email field receives the automatic
reply; the hidden recipient field names the hiring desk.  The CV must be a PDF, Word or
OpenDocument file of at most 5 MB; its type comes from the name's extension.
<FORMDATA>
<NAME="name" REQUIRED REQUIREDERR="Please tell us your name.">
<NAME="email" REQUIRED TYPE="EMAIL" RESPONDTO REQUIREDERR="Please give your e-mail address, so that we can answer you." TYPEERR="Your e-mail address does not look right; please check it.">
<NAME="message">
<NAME="cv" FILE REQUIRED MAXSIZE="5M" TYPES="pdf doc docx odt" REQUIREDERR="Please attach your CV." MAXSIZEERR="Your CV is larger than 5 MB; please send a smaller file." TYPESERR="Please send your CV as a PDF, Word or OpenDocument file.">
<NAME="recipient" SENDTO>
</FORMDATA>
