/*
 * Sorts a photo or video by two nested property groups, read through lookups that check the stored
 * type before converting anything.
 */
#include "CameraMetadata.h"

namespace apple {

namespace {

QVariantMap group(const QVariantMap &metadata, const QString &key)
{
    const QVariant value = metadata.value(key);
    if (value.typeId() != QMetaType::QVariantMap)
        return {};
    return value.toMap();
}

QString text(const QVariantMap &group, const QString &key)
{
    const QVariant value = group.value(key);
    // Without the type check toString() would also turn a number into text, so a stored 5 would
    // read as "5" instead of missing.
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

} // namespace

device::MediaSource mediaSource(const QVariantMap &metadata)
{
    const QVariantMap tiff = group(metadata, QStringLiteral("{TIFF}"));
    const QVariantMap exif = group(metadata, QStringLiteral("{Exif}"));
    if (text(exif, QStringLiteral("UserComment")) == QLatin1String("Screenshot"))
        return device::MediaSource::screenshots;
    if (text(tiff, QStringLiteral("Model")).startsWith(QLatin1String("iPhone")))
        return device::MediaSource::camera;
    return device::MediaSource::saved;
}

} // namespace apple
