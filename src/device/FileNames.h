#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace device {

// Whether `name` can be one path component on this computer: not empty, not "." or "..",
// and without "/" or NUL. Names from a phone or a package must pass before they are joined
// to a local path.
bool isSafeFileName(const QString &name);

// Refuses a name given for a new item or a rename on a phone that is not one path component:
// throws DeviceError::failed "The name “NAME” can't be used." or, with `deviceClass` ("iPhone"),
// "... can't be used on the iPhone.", before anything is sent.
void requireSafeFileName(const QString &name, const QString &deviceClass = {});

// A file name's or path's bytes as text that keeps every byte: valid UTF-8 reads as usual, and
// each byte outside valid UTF-8 becomes the lone surrogate U+DC80 + byte, which no valid UTF-8
// yields. encodedFileName gives the same bytes back, so a name that is not UTF-8 still reaches its
// file; anywhere else (a local path through QFile, a name sent to a phone) such a character
// becomes a replacement character, a safe name.
QString decodedFileName(QByteArrayView bytes);
QByteArray encodedFileName(QStringView name);
// The name to give a copy of `name`: each byte kept that isn't UTF-8 becomes U+FFFD.
QString readableFileName(QStringView name);

} // namespace device
