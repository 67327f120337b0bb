// The program's logging categories. Silence or widen one with QT_LOGGING_RULES, e.g.
// "tarvex.serial.debug=false" or "tarvex.protocol.debug=true".
#pragma once

#include <QLoggingCategory>

// The transport: trace lines, refused line settings, a failed open, a lost port.
Q_DECLARE_LOGGING_CATEGORY(lcSerial)
// Discovery and the port list: the virtual-ports folder, a failing scan.
Q_DECLARE_LOGGING_CATEGORY(lcPorts)
// Frames that match no kind and replies ignored outside their phase; debug lines, off unless
// asked for (a noisy line would otherwise write one per frame). A query of the state chain that
// nothing answered: one warning.
Q_DECLARE_LOGGING_CATEGORY(lcProtocol)
// The firmware transfer: its start and how it ended.
Q_DECLARE_LOGGING_CATEGORY(lcUpgrade)
// What the panel remembers between runs: a settings file that cannot be read or written.
Q_DECLARE_LOGGING_CATEGORY(lcSettings)
// The traffic log: a file that cannot be written, and when it can again.
Q_DECLARE_LOGGING_CATEGORY(lcTraffic)
// Boxes shown without a screen (the headless mode): their text, as the operator would have read it.
Q_DECLARE_LOGGING_CATEGORY(lcBox)
// The headless mode: which port it waits for, connects and loses.
Q_DECLARE_LOGGING_CATEGORY(lcHeadless)
// The control port: every client refused or closed, every failed token, with the peer's address.
Q_DECLARE_LOGGING_CATEGORY(lcRemote)
// The MQTT bridge: the broker connected, lost and refused, floods on the command topics.
Q_DECLARE_LOGGING_CATEGORY(lcMqtt)
