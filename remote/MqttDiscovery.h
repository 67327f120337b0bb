// What Home Assistant builds the panel's device from: one retained config for each entity, under
// the discovery prefix, pointing at the panel's topics.
#pragma once

#include "remote/MqttConfig.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

// The discovery configs, by topic. `snapshot` gives the switcher's model and version; `presets`
// the preset select's options (no preset select while there are none: its topic maps to an empty
// payload).
std::vector<std::pair<QString, QByteArray>> MqttDiscoveryConfigs(const SMqttConfig& config,
                                                                 const QJsonObject& snapshot,
                                                                 const QStringList& presets);
