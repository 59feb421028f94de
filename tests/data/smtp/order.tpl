Order form of the test shop.  The order goes to the order desk (hidden field "desk"); the
customer's address ("email") and, when given, a second address ("copy") get a
confirmation.  Each order leaves one line in orders.txt.

<SENDER>shop@example.org</SENDER>
<SMTPSERVER>127.0.0.1:PORT</SMTPSERVER>
<RECIPIENTS>desk@example.org</RECIPIENTS>

<SUBJECT>Order from $name$</SUBJECT>
<MSGBODY>Order by $name$ <$email$> for $desk$:
$item$
</MSGBODY>

<RSUBJECT>Your order of $item$ for $email$</RSUBJECT>
<RMSGBODY>Dear $name$,
we have your order:
$item$
Confirmation to $email$, order desk $desk$.
</RMSGBODY>

<DFILE>orders.txt</DFILE>
<DFILEFORMAT>order;$name$;$email$;$item$</DFILEFORMAT>

<SUCCEEDMSG>Order taken for $email$.</SUCCEEDMSG>
<ERRTEMPLATE>Please correct: <ul>$err$</ul></ERRTEMPLATE>

<FORMDATA>
<NAME="name" REQUIRED>
<NAME="email" RESPONDTO>
<NAME="copy" RESPONDTO>
<NAME="item">
<NAME="desk" SENDTO>
</FORMDATA>
