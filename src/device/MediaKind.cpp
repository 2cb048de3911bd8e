/*
 * Answers what a file extension means from one constant table. Each row pairs an optional media
 * kind with a libmtp type, and the two are independent: heic is a photo whose libmtp type is
 * unknown, while mpg has a libmtp type but no media kind. The inline mediaKindForExtension reads
 * the same row, so both answers stay in step.
 */
#include "MediaKind.h"

#include <QHash>
#include <libmtp.h>

namespace device {

ExtensionFacts extensionFacts(const QString &extension)
{
    constexpr auto photo = MediaKind::photo;
    constexpr auto video = MediaKind::video;
    // An empty optional: its rows give a libmtp type but count as neither photo nor video.
    constexpr std::optional<MediaKind> other;
    // Initialised once, on the first call, and only read afterwards. Keys must be lower case and
    // without a dot, since the lookup lowers its argument: a key "JPG" would never be found.
    static const QHash<QString, ExtensionFacts> table{
        {"jpg", {photo, LIBMTP_FILETYPE_JPEG}},     {"jpeg", {photo, LIBMTP_FILETYPE_JPEG}},
        {"png", {photo, LIBMTP_FILETYPE_PNG}},      {"heic", {photo, LIBMTP_FILETYPE_UNKNOWN}},
        {"heif", {photo, LIBMTP_FILETYPE_UNKNOWN}}, {"webp", {photo, LIBMTP_FILETYPE_UNKNOWN}},
        {"gif", {photo, LIBMTP_FILETYPE_GIF}},      {"dng", {photo, LIBMTP_FILETYPE_UNKNOWN}},
        {"bmp", {photo, LIBMTP_FILETYPE_BMP}},      {"tif", {photo, LIBMTP_FILETYPE_TIFF}},
        {"tiff", {photo, LIBMTP_FILETYPE_TIFF}},

        {"mp4", {video, LIBMTP_FILETYPE_MP4}},      {"mov", {video, LIBMTP_FILETYPE_QT}},
        {"m4v", {video, LIBMTP_FILETYPE_MP4}},      {"3gp", {video, LIBMTP_FILETYPE_UNKNOWN}},
        {"3g2", {video, LIBMTP_FILETYPE_UNKNOWN}},  {"mkv", {video, LIBMTP_FILETYPE_UNKNOWN}},
        {"webm", {video, LIBMTP_FILETYPE_UNKNOWN}}, {"avi", {video, LIBMTP_FILETYPE_AVI}},
        {"mts", {video, LIBMTP_FILETYPE_UNKNOWN}},  {"m2ts", {video, LIBMTP_FILETYPE_UNKNOWN}},
        {"wmv", {video, LIBMTP_FILETYPE_WMV}},

        {"mpg", {other, LIBMTP_FILETYPE_MPEG}},     {"mpeg", {other, LIBMTP_FILETYPE_MPEG}},
        {"mp3", {other, LIBMTP_FILETYPE_MP3}},      {"m4a", {other, LIBMTP_FILETYPE_M4A}},
        {"aac", {other, LIBMTP_FILETYPE_AAC}},      {"wav", {other, LIBMTP_FILETYPE_WAV}},
        {"flac", {other, LIBMTP_FILETYPE_FLAC}},    {"ogg", {other, LIBMTP_FILETYPE_OGG}},
        {"wma", {other, LIBMTP_FILETYPE_WMA}},      {"txt", {other, LIBMTP_FILETYPE_TEXT}},
        {"htm", {other, LIBMTP_FILETYPE_HTML}},     {"html", {other, LIBMTP_FILETYPE_HTML}},
        {"xml", {other, LIBMTP_FILETYPE_XML}},      {"doc", {other, LIBMTP_FILETYPE_DOC}},
        {"docx", {other, LIBMTP_FILETYPE_DOC}},     {"xls", {other, LIBMTP_FILETYPE_XLS}},
        {"xlsx", {other, LIBMTP_FILETYPE_XLS}},     {"ppt", {other, LIBMTP_FILETYPE_PPT}},
        {"pptx", {other, LIBMTP_FILETYPE_PPT}},     {"vcf", {other, LIBMTP_FILETYPE_VCARD3}},
    };
    // "JPG" finds the row of "jpg"; an empty or unlisted extension gets no kind and the unknown
    // type.
    return table.value(extension.toLower(), ExtensionFacts{other, LIBMTP_FILETYPE_UNKNOWN});
}

} // namespace device
