/*
 * Rethrows a stored exception so that ordinary catch clauses can choose its wording, the more
 * specific types tried before std::exception, which would take a FileError too.
 */
#include "ErrorText.h"

#include "DeviceError.h"
#include "FileError.h"

namespace device {

QString localizedDescription(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DeviceError &e) {
        return e.errorDescription();
    } catch (const FileError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("An unknown error occurred.");
    }
}

} // namespace device
