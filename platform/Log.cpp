/*
 * Defines the categories declared in Log.h; those given QtInfoMsg leave debug messages off by
 * default, so that frequent ones cost no output until a rule enables them.
 */
#include "platform/Log.h"

Q_LOGGING_CATEGORY(lcSerial, "tarvex.serial")
Q_LOGGING_CATEGORY(lcPorts, "tarvex.ports")
Q_LOGGING_CATEGORY(lcProtocol, "tarvex.protocol", QtInfoMsg)
Q_LOGGING_CATEGORY(lcUpgrade, "tarvex.upgrade")
Q_LOGGING_CATEGORY(lcSettings, "tarvex.settings")
Q_LOGGING_CATEGORY(lcTraffic, "tarvex.traffic")
Q_LOGGING_CATEGORY(lcBox, "tarvex.box")
Q_LOGGING_CATEGORY(lcHeadless, "tarvex.headless")
Q_LOGGING_CATEGORY(lcRemote, "tarvex.remote", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMqtt, "tarvex.mqtt", QtInfoMsg)
