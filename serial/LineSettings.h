// The line settings as QSerialPort knows them, and the driver's low-latency mode.
#pragma once

#include "platform/Win.h"

#include <QSerialPort>
#include <QString>

struct SLineSettings {
    qint32 nBaud = 115200;
    QSerialPort::DataBits eData = QSerialPort::Data8;
    QSerialPort::Parity eParity = QSerialPort::NoParity;
    QSerialPort::StopBits eStop = QSerialPort::OneStop;
};

// The settings as QSerialPort knows them; on a value it cannot express, the name of the setting
// and why.
bool ToLineSettings(UINT nBaud, char16_t cParity, UINT nDataBits, UINT nStopBits,
                    SLineSettings& out, QString& failedCall, QString& why);

// USB adapters of the FTDI kind hold received bytes for their latency timer (16 ms) unless the
// driver is asked for low latency; many drivers, and every pseudo-terminal, refuse. Empty when
// granted, else why not. Asks through the call SetSerialIoctl installed.
QString RequestLowLatency(int fd);
