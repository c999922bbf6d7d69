#pragma once

#include "netaudio/NetAudioProtocol.h"
#include "netaudio/ReceiverSession.h"
#include "netaudio/SenderHandshake.h"

#include <QByteArray>

#include <string>
#include <vector>

namespace koru::netaudio::test {

// Whole messages of a byte stream, cut by their headers alone (sealed or not, tags unchecked):
// what anything on the path between the two ends can see. A trailing partial message is left out.
std::vector<QByteArray> cutMessages(const QByteArray& wire);
// The messages of an unsealed stream, parsed.
std::vector<Message> messagesOf(const QByteArray& wire);

// A sender's end played in-process: the real handshake against a receiver session, then messages
// sealed as a real sender seals them.
class InProcessSender {
public:
    // `keys` may be shared so that many handshakes pay for the password's slow hash once.
    InProcessSender(Hello hello, std::string password, PasswordKeyCache* keys = nullptr);

    // Lets the two ends talk until neither has more to say.
    ReceiverSession::State handshake(ReceiverSession& session);
    // Each message of `wire` (unsealed) sealed in turn, numbered on from the handshake's Ok.
    QByteArray seal(const QByteArray& wire);

    SenderHandshake& sender() { return mHandshake; }
    // Everything each end said in the handshake.
    QByteArray senderSaid, receiverSaid;

private:
    PasswordKeyCache mOwnKeys;
    SenderHandshake mHandshake;
    MessageSealer mSealer;
};

} // namespace koru::netaudio::test
