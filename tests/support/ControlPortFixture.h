// The window fixture with its control port open on a free loopback port (and tarvex-sim, for the
// tests end to end), and what its tests read of the replies and of the timers that are not the
// window's own.
#pragma once

#include "remote/CommandEngine.h"
#include "remote/ControlServer.h"
#include "tests/support/ControlClient.h"
#include "tests/support/DlgFixture.h"
#include "tests/support/Pty.h"
#include "tests/support/SimProcess.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstring>
#include <memory>
#include <vector>

// The JSON after `prefix` ("OK ", "EVENT ") of a reply.
inline QJsonObject JsonOf(const QString& reply, const char* prefix) {
    EXPECT_TRUE(reply.startsWith(QLatin1String(prefix))) << reply.toStdString();
    return QJsonDocument::fromJson(reply.mid(qsizetype(std::strlen(prefix))).toUtf8()).object();
}

// Whether `id` is one of the window's own timers (TimerIds.h), rather than one the control port
// or the engine set on the window's host.
bool IsWindowTimer(UINT_PTR id);

class RemoteFixture : public DlgFixture {
protected:
    void SetUp() override;
    std::unique_ptr<CControlClient> NewClient() {
        return std::make_unique<CControlClient>(server->Port());
    }
    // The running timers of this interval that are not the window's.
    std::vector<UINT_PTR> ServerTimers(unsigned ms) const;
    // The deadline of the one unguarded command that waits; 0 when none or several wait.
    UINT_PTR ServerDeadline() const;

    CControlServer* server = nullptr;
};

// The same with tarvex-sim on COM200, listed in the window's port list, not connected yet.
class RemoteSimFixture : public RemoteFixture {
protected:
    static constexpr int kSimCom = 200;
    void SetUp() override;
    void TearDown() override;
    // Every frame answered (or, without bAnswered, sent) and every answer handled, the gate open.
    ::testing::AssertionResult Settled(bool bAnswered = true);

    CVirtualPorts virtualPorts;
    CSimProcess sim;
};
