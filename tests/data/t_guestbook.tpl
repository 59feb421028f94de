Guest book of the harbour museum (guestbook.html).
Every entry is mailed to the front desk and kept as one line of guestbook.txt.

<SENDER>museum@example.net</SENDER>
<SMTPSERVER>127.0.0.1:2525</SMTPSERVER>
<RECIPIENTS>desk@example.net</RECIPIENTS>
<SUBJECT>Guest book entry</SUBJECT>
<MSGBODY>$name$ from $city$ wrote:
$note$
</MSGBODY>
<DFILE>guestbook.txt</DFILE>
<DFILEFORMAT>$name$,$city$</DFILEFORMAT>
<SUCCEEDMSG>Thank you, $name$!</SUCCEEDMSG>
<ERRTEMPLATE>Please correct: $err$ Thank you</ERRTEMPLATE>
<FORMDATA>
<NAME="name" REQUIRED>
<NAME="city">
<NAME="note">
<NAME="desk" SENDTO>
</FORMDATA>
