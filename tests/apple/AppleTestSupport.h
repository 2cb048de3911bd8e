#pragma once

#include "TestFiles.h"
#include "apple/IOSConnection.h"
#include "device/DeviceError.h"
#include "device/Log.h"

#include <QFile>
#include <QString>
#include <gtest/gtest.h>

namespace apple_testing {

// The description of the DeviceError that `body` throws, or a marker when it throws none.
template <class F>
QString errorOf(F &&body)
{
    try {
        body();
    } catch (const device::DeviceError &error) {
        return error.errorDescription();
    }
    return QStringLiteral("<no error>");
}

inline const QString disconnected = QStringLiteral("The phone was disconnected.");

// Everything logged so far.
inline QString logText()
{
    device::flushLog();
    QFile file(device::logFilePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Opens the simulated device, failing the test when it does not open.
inline std::shared_ptr<apple::IOSConnection> openDevice()
{
    apple::IOSConnection::Opening opening = apple::IOSConnection::open();
    EXPECT_EQ(opening.kind, apple::IOSConnection::Opening::Kind::opened) << opening.message.toStdString();
    if (!opening.connection)
        throw std::runtime_error("the simulated iPhone did not open");
    return opening.connection;
}

using testing_support::readFile;
using testing_support::writeFile;

} // namespace apple_testing
