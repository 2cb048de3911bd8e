#pragma once

#include "IPhoneCamera.h"
#include "apple/camera/GPhotoCamera.h"

#include <QByteArray>
#include <gphoto2/gphoto2.h>
#include <memory>

namespace bench_support {

// The camera-device layer's camera for the simulated iPhone camera `phone`.
inline std::shared_ptr<apple::GPhotoCamera> layerCamera(const sim::IPhoneCamera &phone)
{
    return apple::GPhotoCamera::make(
        {QStringLiteral("iPhone"), sim::IPhoneCamera::vendorId, 0x12A8, QString(), 1, phone.address()});
}

// A session of libgphoto2 alone on the camera at `port` ("usb:BBB,DDD"), opened as a program
// that uses only libgphoto2 opens one: the driver found by detection, the camera initialised.
struct GPhotoSession
{
    explicit GPhotoSession(const QByteArray &port)
    {
        context = gp_context_new();
        gp_port_info_list_new(&ports);
        gp_port_info_list_load(ports);
        gp_abilities_list_new(&abilities);
        gp_abilities_list_load(abilities, context);
        gp_list_new(&found);
        gp_abilities_list_detect(abilities, ports, found, context);
        const char *model = nullptr;
        gp_list_get_name(found, 0, &model);
        CameraAbilities modelAbilities{};
        gp_abilities_list_get_abilities(abilities, gp_abilities_list_lookup_model(abilities, model),
                                        &modelAbilities);
        GPPortInfo portInfo = nullptr;
        gp_port_info_list_get_info(ports, gp_port_info_list_lookup_path(ports, port.constData()), &portInfo);
        gp_camera_new(&camera);
        gp_camera_set_abilities(camera, modelAbilities);
        gp_camera_set_port_info(camera, portInfo);
        gp_camera_init(camera, context);
    }
    ~GPhotoSession()
    {
        gp_camera_exit(camera, context);
        gp_camera_unref(camera);
        gp_list_free(found);
        gp_abilities_list_free(abilities);
        gp_port_info_list_free(ports);
        gp_context_unref(context);
    }
    GPhotoSession(const GPhotoSession &) = delete;
    GPhotoSession &operator=(const GPhotoSession &) = delete;

    GPContext *context = nullptr;
    Camera *camera = nullptr;

private:
    GPPortInfoList *ports = nullptr;
    CameraAbilitiesList *abilities = nullptr;
    CameraList *found = nullptr;
};

} // namespace bench_support
