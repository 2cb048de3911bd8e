/*
 * Holds the built-in quick places in one constant list, built on the first call and handed out by
 * reference afterwards.
 */
#include "QuickPlace.h"

namespace model {

const QList<QuickPlace> &QuickPlace::all()
{
    // Each inner list is one path with a folder per element, so {"DCIM", "Camera"} means
    // DCIM/Camera. Equality compares ids alone, so no two entries may share one.
    static const QList<QuickPlace> places{
        {"camera", "Camera", "camera", {{"DCIM", "Camera"}}},
        {"screenshots",
         "Screenshots",
         "camera.viewfinder",
         {{"DCIM", "Screenshots"}, {"Pictures", "Screenshots"}}},
        {"pictures", "Pictures", "photo.on.rectangle", {{"Pictures"}}},
        {"movies", "Videos", "film", {{"Movies"}}},
        {"download", "Downloads", "arrow.down.circle", {{"Download"}}},
        {"documents", "Documents", "doc", {{"Documents"}}},
        {"music", "Music", "music.note", {{"Music"}}},
        {"whatsapp",
         "WhatsApp",
         "bubble.left.and.bubble.right",
         {{"Android", "media", "com.whatsapp", "WhatsApp", "Media"}, {"WhatsApp", "Media"}}},
    };
    return places;
}

} // namespace model
