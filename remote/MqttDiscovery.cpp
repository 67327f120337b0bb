/*
 * Builds, in memory, the topic and JSON payload of each entity Home Assistant shows for the panel;
 * publishing them is the caller's work. A few local helpers do it: `add` puts the common fields
 * and the topic around an entity's own, and `select` builds on it for the choice lists. Entities
 * with a state read the one shared `state` topic, each picking its value with a template. The
 * result depends only on the config, the snapshot and the presets, so it must be built again when
 * one of them changes.
 */
#include "remote/MqttDiscovery.h"

#include "remote/CommandLine.h"
#include "remote/MqttTopics.h"

#include <QJsonArray>
#include <QJsonDocument>

std::vector<std::pair<QString, QByteArray>> MqttDiscoveryConfigs(const SMqttConfig& c,
                                                                 const QJsonObject& snapshot,
                                                                 const QStringList& presets) {
    const QString node = MqttNodeId(c);
    const QString state = MqttTopic(c, QStringLiteral("state"));
    // A key missing from the snapshot reads as an empty text, which the device block replaces with
    // a general model name and "unknown".
    const QString device = snapshot.value(QStringLiteral("device")).toString();
    const QString version = snapshot.value(QStringLiteral("version")).toString();
    // The same identifier in every config is what makes Home Assistant gather the entities under
    // one device.
    const QJsonObject deviceBlock{
        {QStringLiteral("identifiers"), QJsonArray{node}},
        {QStringLiteral("name"), QStringLiteral("Tarvex %1").arg(c.id)},
        {QStringLiteral("model"), device.isEmpty()
                                      ? QStringLiteral("Video matrix switcher")
                                      : QStringLiteral("Video matrix switcher %1").arg(device)},
        // The switcher does not name its maker; the device is the panel's.
        {QStringLiteral("manufacturer"), QStringLiteral("Tarvex")},
        {QStringLiteral("sw_version"), version.isEmpty() ? QStringLiteral("unknown") : version},
    };
    // The version here is the panel program's; `sw_version` in the device block is the one the
    // snapshot gives.
    const QJsonObject origin{{QStringLiteral("name"), QStringLiteral("Tarvex")},
                             {QStringLiteral("sw_version"), QStringLiteral(TARVEX_VERSION)}};
    std::vector<std::pair<QString, QByteArray>> out;
    // Takes `o` by value and completes the copy. The ids come from the node and the object name,
    // so renaming an object makes a new entity in Home Assistant and leaves the old retained
    // config on its old topic.
    auto add = [&](const char* component, const QString& object, const QString& name,
                   QJsonObject o) {
        o[QStringLiteral("unique_id")] = node + QLatin1Char('_') + object;
        o[QStringLiteral("object_id")] = node + QLatin1Char('_') + object;
        o[QStringLiteral("name")] = name;
        o[QStringLiteral("availability_topic")] = MqttTopic(c, QStringLiteral("availability"));
        o[QStringLiteral("payload_available")] = QStringLiteral("online");
        o[QStringLiteral("payload_not_available")] = QStringLiteral("offline");
        o[QStringLiteral("device")] = deviceBlock;
        o[QStringLiteral("origin")] = origin;
        // With the default prefix the input select goes to homeassistant/select/NODE/input/config.
        // The four texts are put in by one arg() call, so a %1 inside the prefix is not taken for
        // a placeholder.
        out.emplace_back(QStringLiteral("%1/%2/%3/%4/config")
                             .arg(c.discoveryPrefix, QLatin1String(component), node, object),
                         QJsonDocument(o).toJson(QJsonDocument::Compact));
    };
    // "None" is what Home Assistant takes for a value not known yet.
    auto value = [](const QString& key) {
        // One arg() fills each %1: the key input gives value_json.input in all three places.
        return QStringLiteral("{{ value_json.%1 if value_json.%1 is not none else 'None' }}")
            .arg(key);
    };
    // The key does three jobs: the last level of the command topic, the member read from the
    // state's JSON and the object's name. Home Assistant accepts only a state that is among the
    // options, so these must be spelled as the state gives them.
    auto select = [&](const QString& key, const QString& name, const QStringList& options) {
        add("select", key, name,
            {{QStringLiteral("command_topic"), MqttTopic(c, QStringLiteral("set/") + key)},
             {QStringLiteral("state_topic"), state},
             {QStringLiteral("value_template"), value(key)},
             {QStringLiteral("options"), QJsonArray::fromStringList(options)}});
    };
    // Asks for word 0, 1, 2 and so on until the function returns null, so a table needs that null
    // after its last word. With three words, word(3) ends the loop.
    auto words = [](const char* (*word)(int)) {
        QStringList l;
        for (int i = 0; const char* w = word(i); ++i)
            l << QString::fromLatin1(w);
        return l;
    };
    select(QStringLiteral("input"), QStringLiteral("Input"), {"1", "2", "3", "4"});
    select(QStringLiteral("layout"), QStringLiteral("Layout"), words(&LayoutWord));
    select(QStringLiteral("resolution"), QStringLiteral("Resolution"), words(&ResolutionWord));
    select(QStringLiteral("mode"), QStringLiteral("Display mode"), {"1", "2", "3", "4", "5"});
    select(QStringLiteral("pip_position"), QStringLiteral("Picture-in-picture position"),
           {"1", "2", "3", "4"});
    select(QStringLiteral("pip_size"), QStringLiteral("Picture-in-picture size"),
           words(&PipSizeWord));
    // An empty retained payload takes the config off the broker, and Home Assistant then drops the
    // select. The topic must stay the one `add` would build for `preset`, or an earlier select
    // would remain.
    if (presets.isEmpty())
        out.emplace_back(QStringLiteral("%1/select/%2/preset/config").arg(c.discoveryPrefix, node),
                         QByteArray());
    else
        select(QStringLiteral("preset"), QStringLiteral("Preset"), presets);
    struct SNumber {
        const char* key;
        const char* name;
        int nMax;
    };
    // The ranges start at 0 and differ only at the top: sharpness ends at 8, the others at 99.
    for (const SNumber& n :
         {SNumber{"contrast", "Contrast", 99}, SNumber{"brightness", "Brightness", 99},
          SNumber{"color", "Color", 99}, SNumber{"sharpness", "Sharpness", 8}}) {
        const QString key = QString::fromLatin1(n.key);
        add("number", key, QString::fromLatin1(n.name),
            {{QStringLiteral("command_topic"), MqttTopic(c, QStringLiteral("set/") + key)},
             {QStringLiteral("state_topic"), state},
             {QStringLiteral("value_template"), value(key)},
             {QStringLiteral("min"), 0},
             {QStringLiteral("max"), n.nMax},
             {QStringLiteral("step"), 1},
             {QStringLiteral("mode"), QStringLiteral("slider")}});
    }
    // The state says on or off in small letters, while the switch compares with ON and OFF, the
    // payloads it also sends. The template translates: on gives ON, off gives OFF, and anything
    // else, such as null, gives None.
    for (const auto& [key, name] :
         {std::pair{"osd", "On-screen display"}, std::pair{"border", "Border"}}) {
        const QString k = QString::fromLatin1(key);
        add("switch", k, QString::fromLatin1(name),
            {{QStringLiteral("command_topic"), MqttTopic(c, QStringLiteral("set/") + k)},
             {QStringLiteral("state_topic"), state},
             {QStringLiteral("value_template"),
              QStringLiteral("{{ 'ON' if value_json.%1 == 'on' else ('OFF' if value_json.%1 == "
                             "'off' else 'None') }}")
                  .arg(k)},
             {QStringLiteral("payload_on"), QStringLiteral("ON")},
             {QStringLiteral("payload_off"), QStringLiteral("OFF")}});
    }
    // A button has no state: a press publishes the word reset on the `command` topic, not under
    // `set/`.
    add("button", QStringLiteral("reset"), QStringLiteral("Factory reset"),
        {{QStringLiteral("command_topic"), MqttTopic(c, QStringLiteral("command"))},
         {QStringLiteral("payload_press"), QStringLiteral("reset")}});
    // Reads the state's `connected` member, which is apart from the availability topic: the panel
    // can be online at the broker while this shows OFF.
    add("binary_sensor", QStringLiteral("connected"), QStringLiteral("Connected"),
        {{QStringLiteral("state_topic"), state},
         {QStringLiteral("device_class"), QStringLiteral("connectivity")},
         {QStringLiteral("value_template"),
          QStringLiteral("{{ 'ON' if value_json.connected else 'OFF' }}")}});
    // Block 30 of 120 gives 100 * 30 / 120 = 25 percent. With no upgrade in the state the template
    // gives 0, not None.
    add("sensor", QStringLiteral("upgrade"), QStringLiteral("Upgrade progress"),
        {{QStringLiteral("state_topic"), state},
         {QStringLiteral("unit_of_measurement"), QStringLiteral("%")},
         {QStringLiteral("value_template"),
          QStringLiteral("{{ (100 * value_json.upgrade.block / value_json.upgrade.blocks) | "
                         "round(0) if value_json.upgrade else 0 }}")}});
    // Sixteen entries, with or without presets, as the preset's topic is listed in both cases.
    return out;
}
