// The panel's topics on the broker, and what a message on them stands for. Under
// <prefix>/<id>/: `set/<key>` and `command` take commands, `reply` carries their fates, `state`
// and `availability` are retained.
#pragma once

#include "remote/MqttConfig.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>

// The topic of `key` under the panel's topics ("tarvex/com200/state").
QString MqttTopic(const SMqttConfig& config, const QString& key);
// The control-port line a message on `set/<key>` stands for ("input 2"); nothing for a key
// that is not one.
std::optional<std::string> MqttSetLine(const QString& key, const QByteArray& payload);
// The control-port line a message on the panel's `topic` stands for; nothing for a topic that
// takes no command.
std::optional<std::string> MqttCommandLine(const SMqttConfig& config, const QString& topic,
                                           const QByteArray& payload);
// The panel's name where a topic level or an id needs one: "tarvex_com200".
QString MqttNodeId(const SMqttConfig& config);
// The payload of `reply`: the command's line and its fate.
QByteArray MqttReplyJson(const std::string& line, const QByteArray& fate);
