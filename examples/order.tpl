Postlark template for the book order form of www.example.com (order.html).

While the form is being set up it posts to /cgi-bin/postlark?order.tpl&debug: with the
debug switch the visitor sees the whole dialogue with the mail server instead of the
thank-you page.  Remove &debug from the form's action when the form goes live.

Each order goes to the shop's order desk; the customer gets a confirmation.  The
confirmation goes to the address typed into the form, so it carries none of the form's
other fields: a stranger's text is never mailed to whoever's address was typed.

The pages begin with <html lang="en"> and keep their content in <main>, and the error
page's link goes back in the browser's history, as in contact.tpl.

<SENDER>orders@example.com</SENDER>
<SMTPSERVER>localhost</SMTPSERVER>
<RECIPIENTS>orders@example.com</RECIPIENTS>

<SUBJECT>Order: $copies$ x $item$ for $customer$</SUBJECT>

<MSGBODY>New order from the web shop.

Item:      $item$
Copies:    $copies$
Customer:  $customer$
E-mail:    $email$
Telephone: $phone$

Ordered on $systemdate$ at $systemtime$.
</MSGBODY>

<RSUBJECT>Your order at www.example.com</RSUBJECT>

<RMSGBODY>Hello,

thank you for your order at www.example.com.  We have received it and
will send the invoice with the books.

The order desk at www.example.com
</RMSGBODY>

Each remote address may send twenty orders an hour (customers order several times a day),
and an address gets the confirmation at most once a day: both are counted in the state file.
<LIMIT>20 per hour</LIMIT>
<STATEFILE>/var/lib/postlark/order-state</STATEFILE>

<SUCCEEDMSG><html lang="en">
<head>
<meta charset="utf-8">
<title>Order received</title>
</head>
<body>
<main>
<h1>Thank you for your order, $customer$</h1>
<p>We have received your order of $copies$ x $item$.  A confirmation is on its way to $email$.</p>
<p><a href="/order.html">Back to the order form</a></p>
</main>
</body>
</html>
</SUCCEEDMSG>

<ERRTEMPLATE><html lang="en">
<head>
<meta charset="utf-8">
<title>Please check your order</title>
</head>
<body>
<main>
<h1>Please check your order</h1>
<ul>$err$</ul>
<p>Please correct your order and send it again.</p>
<p><a href="/order.html" onclick="if (history.length > 1) { history.back(); return false; }">Back to the order form</a></p>
</main>
</body>
</html>
</ERRTEMPLATE>

Field declarations.  The number fields are of type INT: digits and the characters
( ) * + , - . / only, no blanks.  The COMPUTE expression of total is kept for
reference; Postlark does not evaluate it.
<FORMDATA>
<NAME="item" REQUIRED REQUIREDERR="Please choose a book.">
<NAME="copies" REQUIRED TYPE="INT" REQUIREDERR="Please say how many copies you want." TYPEERR="Please give the number of copies in digits.">
<NAME="customer" REQUIRED REQUIREDERR="Please give your name.">
<NAME="email" REQUIRED TYPE="EMAIL" RESPONDTO REQUIREDERR="Please give your e-mail address for the confirmation." TYPEERR="Your e-mail address does not look right.">
<NAME="phone" TYPE="INT" TYPEERR="Please write the telephone number with digits and ( ) + - / only, without blanks.">
<NAME="total" TYPE="INT" COMPUTE="copies*12" COMPUTEERR="The total could not be worked out.">
<NAME="shop" SENDTO>
</FORMDATA>
