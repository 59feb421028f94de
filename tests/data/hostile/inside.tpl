Probe template of the template-path tests: its error page names where it lies, and every
request gets that page, since no form holds the field "never".

<SENDER>forms@ok.test</SENDER>
<SMTPSERVER>127.0.0.1:25</SMTPSERVER>
<SUBJECT>probe</SUBJECT>
<MSGBODY>probe</MSGBODY>
<SUCCEEDMSG>probe</SUCCEEDMSG>
<ERRTEMPLATE>This template lies in the program's folder.$err$</ERRTEMPLATE>
<FORMDATA>
<NAME="never" REQUIRED REQUIREDERR="never">
</FORMDATA>
