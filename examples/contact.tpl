Postlark template for the contact form of www.example.com (contact.html).

The form posts to /cgi-bin/postlark?contact.tpl.  Every message goes to the site owner,
and the visitor gets a short confirmation at the address typed into the form.  Each
message also leaves one line in /var/lib/postlark/contact-log.txt: data files live outside
every folder the web server maps, and never beside the templates.

The pages (SUCCEEDMSG, ERRTEMPLATE) begin with <html lang="en">: the program writes the
doctype, <HTML> and the character set in front of them, and the browser takes the language
from this tag.  Each page has its title, its content in <main> and one <h1>.  The error
page's link goes back in the browser's history, where the form still holds what the
visitor typed; without a history it opens the form afresh.

Only the sections between their tags count; text outside them, like these lines, is
ignored.  Keep the sender and the server on one line with their tags: nothing between
the tags is trimmed.

<SENDER>forms@example.com</SENDER>
<SMTPSERVER>localhost</SMTPSERVER>

The hidden recipient field of the form may only name these addresses.
<RECIPIENTS>owner@example.com</RECIPIENTS>

Other sites whose pages may submit this form, as the browser names a page's site in its
Origin header: scheme, host and port.  contact-fetch.html posts the form with a script and
shows the answers on its own page; when that page lies on another site than the program,
the browser lets the script read the answers only if its site is listed here, and a post
from a site that is not listed is refused.  Pages of the program's own site (contact.html
beside it) need no entry.  Separate several sites by blanks, commas or line breaks.
<ORIGINS>https://www.example.com</ORIGINS>

<SUBJECT>Contact form: message from $name$</SUBJECT>

<MSGBODY>A visitor has written to you through the contact form.

Name:      $name$
E-mail:    $email$
Sent from: $remote_addr$

Message:
$message$
</MSGBODY>

<RSUBJECT>Thank you for your message</RSUBJECT>

<RMSGBODY>Hello,

thank you for writing to us.  We have received your message and will
answer it as soon as we can.

The team at www.example.com
</RMSGBODY>

Each remote address may send five messages an hour, and an address gets the automatic
reply at most once a day: both are counted in the state file.
<LIMIT>5 per hour</LIMIT>
<STATEFILE>/var/lib/postlark/contact-state</STATEFILE>

<DFILE>/var/lib/postlark/contact-log.txt</DFILE>
<DFILEFORMAT>contact;$systemdate$;$systemtime$;$name$;$email$</DFILEFORMAT>

<SUCCEEDMSG><html lang="en">
<head>
<meta charset="utf-8">
<title>Thank you</title>
</head>
<body>
<main>
<h1>Thank you, $name$!</h1>
<p>Your message is on its way.  We will answer you at $email$.</p>
<p><a href="/contact.html">Back to the contact form</a></p>
</main>
</body>
</html>
</SUCCEEDMSG>

<ERRTEMPLATE><html lang="en">
<head>
<meta charset="utf-8">
<title>Your message was not sent</title>
</head>
<body>
<main>
<h1>Your message was not sent</h1>
<p>Please go back to the form and correct the following:</p>
<ul>$err$</ul>
<p><a href="/contact.html" onclick="if (history.length > 1) { history.back(); return false; }">Back to the contact form</a></p>
</main>
</body>
</html>
</ERRTEMPLATE>

The fields of contact.html.  The address typed into the email field receives the
automatic reply; the hidden recipient field names the site owner.
<FORMDATA>
<NAME="name" REQUIRED REQUIREDERR="Please tell us your name.">
<NAME="email" REQUIRED TYPE="EMAIL" RESPONDTO REQUIREDERR="Please give your e-mail address, so that we can answer you." TYPEERR="Your e-mail address does not look right; please check it.">
<NAME="message" REQUIRED REQUIREDERR="Please write your message.">
<NAME="recipient" SENDTO>
</FORMDATA>
