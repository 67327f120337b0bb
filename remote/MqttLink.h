// The bridge's connection to the broker. libmosquitto runs on a thread of the link's own, which
// also resolves the broker's name and connects, so that the window's thread never waits on the
// broker. The thread tries again with a doubling delay, asks before taking back an id that
// another client took, refuses what the commands may not be (too many, too long, retained), and
// at the end waits for the broker's acknowledgements before its DISCONNECT. The link's end joins
// the thread.
#pragma once

#include "remote/CommandLine.h"
#include "remote/MqttConfig.h"

#include <QByteArray>
#include <QEvent>
#include <QString>

#include <chrono>
#include <deque>
#include <memory>
#include <thread>

class QObject;

// libmosquitto's set-up, for as long as one lives: the bridge holds one, and ends it only once
// its links' threads have been joined.
class CMqttLibrary {
public:
    CMqttLibrary();
    ~CMqttLibrary();
    CMqttLibrary(CMqttLibrary&&) = delete; // and so no copy: one cleanup for each set-up
};

class CMqttLink {
public:
    // Messages on the command topics in any second, for the whole panel (the broker does not say
    // who sent one); those beyond are refused.
    static constexpr int kMaxMessagesPerSecond = 50;
    // The longest payload taken, as long as a control-port line.
    static constexpr int kMaxPayload = static_cast<int>(kMaxRemoteLine);
    static constexpr int kKeepAliveSeconds = 30;
    static constexpr int kFirstRetrySeconds = 1;
    static constexpr int kMaxRetrySeconds = 30;
    // At the end, the last words' acknowledgements are awaited this long before the DISCONNECT
    // goes whatever came, and the thread gives up on the broker after the leave time.
    static constexpr auto kDisconnectBy = std::chrono::milliseconds(1500);
    static constexpr auto kLeaveTime = std::chrono::milliseconds(2000);

    enum class EGone { Lost, Refused, TakenOver };
    // What the thread hands the window's thread.
    struct SEvent {
        enum class EKind { Connected, Disconnected, Message, DiscoveryAsked };
        EKind kind = EKind::Message;
        // Disconnected: why, and the seconds to the next try (0: none, the thread waits to be
        // told).
        QString text;
        EGone gone = EGone::Lost;
        int nRetrySeconds = 0;
        // Message: on which topic, what, where its reply goes besides `reply` and what it
        // carries back.
        QString topic;
        QByteArray payload, responseTopic, correlation;
        QByteArray fate; // a refusal the thread decided (the rate, the size, the retain flag)
    };

    // Posted to the receiver when events wait for Take.
    static QEvent::Type ReadyEvent();

    // Starts connecting to the broker of `config` on the link's thread; nothing, with the
    // reason, when the client cannot be set up.
    static std::unique_ptr<CMqttLink> Start(const SMqttConfig& config, QObject* receiver,
                                            QString* error);
    // Ends the thread (leaving, if Leave was not called) and joins it.
    ~CMqttLink();
    CMqttLink(const CMqttLink&) = delete;
    CMqttLink& operator=(const CMqttLink&) = delete;

    // The events handed since the last call, in their order. The window's thread.
    std::deque<SEvent> Take();
    // Publishes at QoS 1, counted until the broker acknowledges it.
    void Send(const QString& topic, const QByteArray& payload, bool bRetain,
              const QByteArray& correlation = {});
    // Hands nothing more to the receiver and leaves the broker: what was sent is acknowledged
    // first (up to kDisconnectBy), and the thread ends by kLeaveTime, unless a connect under way
    // (a name being resolved) holds it until that returns.
    void Leave();
    // Whether the thread has ended, so that joining it takes no time.
    bool IsDone() const;

private:
    struct SShared;
    CMqttLink();

    std::unique_ptr<SShared> m_p;
    std::thread m_thread;
};
