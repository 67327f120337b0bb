/*
 * Turns incoming topics into control-port lines and builds outgoing names and replies, all by
 * plain string work with no state kept. The topic builder also supplies the prefix that incoming
 * topics are cut by; what remains picks either a raw command or a single setting. A topic or key
 * that matches neither comes back as nothing.
 */
#include "remote/MqttTopics.h"

#include "remote/CommandLine.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

QString MqttTopic(const SMqttConfig& c, const QString& key) {
    return c.prefix + QLatin1Char('/') + c.id + QLatin1Char('/') + key;
}

std::optional<std::string> MqttSetLine(const QString& key, const QByteArray& payload) {
    const std::string value = payload.trimmed().toStdString();
    if (key == QLatin1String("preset"))
        return "preset recall " + QuotedPresetName(value);
    // The keys are `status`'s, as a preset keeps its values.
    for (const SPresetKey& k : PresetKeys())
        if (key == QLatin1String(k.statusKey))
            return std::string(k.word) + ' ' + value;
    return std::nullopt;
}

std::optional<std::string> MqttCommandLine(const SMqttConfig& c, const QString& topic,
                                           const QByteArray& payload) {
    // An empty key yields the prefix with its trailing slash, and only its length is used: the
    // topic must already lie under it. `tarvex/com200/set/input` leaves `set/input`, then the key
    // `input`.
    const QString key = topic.mid(MqttTopic(c, QString()).size());
    const QLatin1String set("set/");
    if (key == QLatin1String("command"))
        return payload.trimmed().toStdString();
    if (key.startsWith(set))
        return MqttSetLine(key.mid(set.size()), payload);
    return std::nullopt;
}

QString MqttNodeId(const SMqttConfig& c) {
    QString node = c.prefix + QLatin1Char('_') + c.id;
    static const QRegularExpression bad(QStringLiteral("[^a-zA-Z0-9_-]"));
    // Each character outside the set becomes one underscore, so a prefix `home/av` with id `x`
    // gives `home_av_x`.
    node.replace(bad, QStringLiteral("_"));
    return node;
}

QByteArray MqttReplyJson(const std::string& line, const QByteArray& fate) {
    return QJsonDocument(QJsonObject{{QStringLiteral("command"), QString::fromStdString(line)},
                                     {QStringLiteral("reply"), QString::fromUtf8(fate)}})
        .toJson(QJsonDocument::Compact);
}
