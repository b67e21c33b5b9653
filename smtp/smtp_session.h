// The SMTP session of one service: listen on port 25 of MailHost, accept one connection, greet, wait
// for HELO and serve the command loop (MAIL FROM, RCPT TO, DATA, RSET, QUIT) until QUIT or a failure;
// the end of the session ends the service (EndService). Every command received is shown as a status
// line and sent to the client as a progress notice.
//
// Pumping: every routine here but the parsing helpers reads or sends on the socket channel and
// reports status lines, so it dispatches messages and may be re-entered; a service end or a close
// dispatched meanwhile sets QuitRequested and makes the next socket step fail, which ends the session.
//
// Results: RunSmtpSession is true when the command loop ended with QUIT and its reply was sent;
// AwaitHelo true when a HELO with a name arrived; CommandLoop true when QUIT was answered; ReadCommand
// true when a command line was read; SendReply true when the reply was sent (a failure has been
// reported as "send " + the error text).
#pragma once

#include <string>

bool RunSmtpSession();
bool AwaitHelo();
bool CommandLoop();

// Reads one command line and splits it into an upper-case verb ("MAIL FROM" and "RCPT TO" joined from
// two words) and its argument (case kept). A line longer than the channel's limit is answered
// "500 Line too long" and the next line is read.
bool ReadCommand(std::string& verb, std::string& argument);
// The splitting of ReadCommand for one line.
void ParseCommand(const std::string& line, std::string& verb, std::string& argument);
// An address argument without the spaces, ">" and "<" around it: "<a@b>" gives "a@b", "<>" gives "".
std::string CleanAddress(const std::string& argument);

bool SendReply(const std::string& text);
