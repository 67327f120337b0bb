// What the window tells the one who runs commands on the operator's behalf (the command engine):
// replies handled, retry pairs run out, transfers ended, anything shown changed. The window's
// protocol and upgrade code report through it without knowing who listens.
#pragma once

#include "platform/Win.h"
#include "protocol/ReplyDispatch.h"

#include <QString>

class ICommandObserver {
public:
    // A reply has been handled: `nStopsPair` is the retry pair it ended (0 for none).
    virtual void OnReplyHandled(EReplyKind kind, unsigned nStopsPair, const BYTE* pFrame) = 0;
    // A retry pair's second try ran out: true when the command was not a click (no box then).
    virtual bool TakeTimeOut(unsigned nFirstTry) = 0;
    // A transfer ended: empty `error` for success, else "failed at block N of M" and the like.
    // True when the transfer was not started by a click (its ending is then no box).
    virtual bool OnUpgradeEnded(const QString& error) = 0;
    // The wait after Connect ran out with no answer: true when the connection was not a click's.
    virtual bool OnNoAnswer() = 0;
    // A command the window sends on behalf of an earlier one that was not a click (the reset
    // after an upgrade): its time-out is no box either.
    virtual void AdoptCommand(unsigned nFirstTry) = 0;
    // Something the window shows may have changed.
    virtual void MarkChanged() = 0;
    // The open port failed: the commands still waiting for a reply will get none.
    virtual void OnPortLost() = 0;

protected:
    ~ICommandObserver() = default;
};
