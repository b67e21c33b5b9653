// The SMTP session of one service: listen on port 25 of MailHost, accept one connection, greet, wait
// for HELO and serve the command loop until QUIT or a failure; the session ends the service.
//
// Pumps messages throughout (socket waits, status lines). True when the loop ended with QUIT and its
// reply was sent.
#pragma once

bool RunSmtpSession();
