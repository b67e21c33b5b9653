// TSessionEnvelope: the envelope of the message under way, followed from the status notices the server
// sends for every SMTP command ("HELO name", "MAIL FROM <a>", "RCPT TO <b>", "RSET ", "DATA "). The
// server announces a command before it answers it, so the client never sees a reply; instead it keeps
// the server's own rules: a sender is taken only when no transaction is open ("<>" opens none), a
// recipient needs an open transaction and an address in its argument (a refused recipient closes the
// transaction), RSET closes it, and DATA hands the open envelope to the message that follows (the
// server forgets its envelope after every message, whatever became of it). A record that arrives
// then belongs to the envelope handed over at its DATA: the last recipient accepted before it.
//
// A plain value; nothing here pumps messages.
#pragma once

#include <string>
#include <string_view>

#include "client/envelope.h"

class TSessionEnvelope {
  public:
    // A new service: a new connection with nothing known yet; mailHost is the host dvrecv configured.
    void Reset(const std::string& mailHost);
    // One progress notice of the server; notices that are not commands change nothing.
    void Notice(std::string_view text);
    // The envelope of the message last announced by DATA.
    const TEnvelope& ForMessage() const { return message_; }

  private:
    // One row per verb: what its notice does to the envelope.
    void Helo(const std::string& argument);
    void MailFrom(const std::string& argument);
    void RcptTo(const std::string& argument);
    void Rset(const std::string& argument);
    void Data(const std::string& argument);
    void Close();

    TEnvelope open_;     // the transaction the server holds now
    TEnvelope message_;  // handed over at the last DATA
};
