// TEnvelope: what dvrecv learnt of a message's envelope from the session's notices
// (session_envelope.h follows them), which the message writer puts into the Received: line and the
// record store hands over with each record. A plain value.
#pragma once

#include <string>

struct TEnvelope {
    std::string heloName;   // the argument of the last HELO
    std::string sender;     // the MAIL FROM argument without its angle brackets ("" for <>)
    std::string recipient;  // the last accepted RCPT TO argument without angle brackets
    std::string mailHost;   // the mail host dvrecv configured (the "by" of Received:)
};
