/*
 * Runs the simulated iPhone as a child process and drives it with JSON, one message to a line,
 * over its standard input and output. The constructor starts the process, waits until it says it
 * is ready and then points this process's usbmux clients at its socket. After that the setters and
 * queries go through command(), which writes one request and blocks for its reply, so a change has
 * been acknowledged when the call returns. Failures to start, answer or accept a command are
 * thrown as runtime_error.
 */
#include "IPhoneSimulator.h"

#include <QDir>
#include <QJsonDocument>
#include <stdexcept>

namespace testing_support {

namespace {

QJsonObject readReply(QProcess &process)
{
    // A reply may arrive in pieces, so this waits for a whole line. The 15 seconds apply to each
    // wait and start again when more output comes.
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(15000))
            throw std::runtime_error("the iPhone simulator did not answer: " +
                                     process.readAllStandardError().toStdString());
    }
    // Text that is not a JSON object gives an empty object, whose "ready" and "ok" read as false,
    // so the callers throw.
    return QJsonDocument::fromJson(process.readLine()).object();
}

} // namespace

IPhoneSimulator::IPhoneSimulator(const Options &options) : m_udid(options.udid)
{
    if (!m_dir.isValid() || !QDir(m_dir.path()).mkpath(QStringLiteral("media")))
        throw std::runtime_error("no temporary folder for the iPhone simulator");
    const QString socket = m_dir.path() + QStringLiteral("/usbmux.sock");
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(TOVARINDO_SIM_PYTHON),
                    {QStringLiteral(TOVARINDO_IPHONE_SIM), QStringLiteral("--socket"), socket,
                     QStringLiteral("--media"), mediaPath(), QStringLiteral("--udid"), options.udid,
                     QStringLiteral("--name"), options.name, QStringLiteral("--device-class"),
                     options.deviceClass, QStringLiteral("--product-type"), options.productType,
                     QStringLiteral("--version"), options.version});
    if (!m_process.waitForStarted(15000))
        throw std::runtime_error("the iPhone simulator did not start");
    // The ready line comes before any reply. Taking it here keeps each later command paired with
    // its own answer.
    if (!readReply(m_process).value(QStringLiteral("ready")).toBool())
        throw std::runtime_error("the iPhone simulator is not ready");
    // Set only once the simulator is ready to be connected to. The variable belongs to the whole
    // process, so with two simulators alive the later one is found, and destroying either one
    // unsets it.
    qputenv("USBMUXD_SOCKET_ADDRESS", "UNIX:" + socket.toUtf8());
}

IPhoneSimulator::~IPhoneSimulator()
{
    m_process.closeWriteChannel(); // the simulator ends when its input ends
    // A simulator that does not end by itself within five seconds is killed, and the second wait
    // lets the killed process finish.
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    qunsetenv("USBMUXD_SOCKET_ADDRESS");
}

QString IPhoneSimulator::mediaPath() const
{
    return m_dir.path() + QStringLiteral("/media");
}

QJsonObject IPhoneSimulator::command(const QJsonObject &command)
{
    // Compact JSON holds no line breaks, so the newline added here marks the end of the request.
    m_process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    m_process.waitForBytesWritten(15000);
    const QJsonObject reply = readReply(m_process);
    // A reply without "ok" counts as a refusal too.
    if (!reply.value(QStringLiteral("ok")).toBool())
        throw std::runtime_error("the iPhone simulator refused a command: " +
                                 reply.value(QStringLiteral("error")).toString().toStdString());
    return reply;
}

void IPhoneSimulator::setValue(const QString &key, const std::optional<QString> &value)
{
    // No value goes out as null, which stays distinct from an empty string.
    command({{"cmd", "value"}, {"key", key}, {"value", value ? QJsonValue(*value) : QJsonValue()}});
}

void IPhoneSimulator::setPaired(bool paired)
{
    command({{"cmd", "paired"}, {"value", paired}});
}

void IPhoneSimulator::forgetHosts()
{
    command({{"cmd", "forget_host"}});
}

void IPhoneSimulator::answerTrust(bool trust)
{
    command({{"cmd", "tap"}, {"answer", trust ? "trust" : "dont_trust"}});
}

void IPhoneSimulator::setLock(Lock lock)
{
    // Any state other than unlocked and locked is sent as "restarted".
    const char *state = lock == Lock::unlocked ? "unlocked" : lock == Lock::locked ? "locked" : "restarted";
    command({{"cmd", "lock"}, {"state", state}});
}

IPhoneSimulator::State IPhoneSimulator::state()
{
    const QJsonObject reply = command({{"cmd", "state"}});
    // A field absent from the reply reads as an empty string, 0 or false.
    return {reply.value(QStringLiteral("trust")).toString(), reply.value(QStringLiteral("lock")).toString(),
            reply.value(QStringLiteral("hosts")).toInt(),
            reply.value(QStringLiteral("usbmux_record")).toBool()};
}

void IPhoneSimulator::setTLS(bool sessions, bool services)
{
    command({{"cmd", "tls"}, {"session", sessions}, {"services", services}});
}

void IPhoneSimulator::breakHandshake(const QString &where)
{
    // An empty string stands for no value and goes out as null. The setters below that test
    // isEmpty() this way do the same.
    command({{"cmd", "tls_fault"}, {"where", where.isEmpty() ? QJsonValue() : QJsonValue(where)}});
}

void IPhoneSimulator::setPairingError(const QString &error)
{
    command({{"cmd", "pairing"}, {"error", error.isEmpty() ? QJsonValue() : QJsonValue(error)}});
}

void IPhoneSimulator::refuseService(const QString &service, const QString &error)
{
    command({{"cmd", "refuse"},
             {"service", service},
             {"error", error.isEmpty() ? QJsonValue() : QJsonValue(error)}});
}

void IPhoneSimulator::removeApp(const QString &bundleID)
{
    command({{"cmd", "remove_app"}, {"bundle", bundleID}});
}

void IPhoneSimulator::setAFCError(const QString &op, int code, const QString &path)
{
    QJsonObject c{{"cmd", "afc_error"}, {"op", op}, {"code", code}};
    // Here an empty path leaves the key out of the command instead of sending null.
    if (!path.isEmpty())
        c.insert(QStringLiteral("path"), path);
    command(c);
}

QString IPhoneSimulator::addApp(const QString &bundleID, const QJsonObject &info, const QString &vendError)
{
    // The counter grows with each call, so adding the same bundle ID twice gives two separate
    // folders. With the counter at 2, the next folder is app3.
    const QString container = m_dir.path() + QStringLiteral("/app%1").arg(++m_apps);
    QDir().mkpath(container + QStringLiteral("/Documents"));
    QJsonObject c{{"cmd", "app"}, {"bundle", bundleID}, {"info", info}, {"container", container}};
    if (!vendError.isEmpty())
        c.insert(QStringLiteral("vend_error"), vendError);
    command(c);
    // Returned so that the test can put files under Documents itself.
    return container;
}

void IPhoneSimulator::setOtherDevices(const QJsonArray &before, const QJsonArray &after)
{
    command({{"cmd", "devices"}, {"before", before}, {"after", after}});
}

void IPhoneSimulator::setInstall(const QJsonArray &percents, const QString &error, const QString &description,
                                 bool hang)
{
    command({{"cmd", "install"},
             {"percents", percents},
             {"error", error.isEmpty() ? QJsonValue() : QJsonValue(error)},
             {"description", description.isEmpty() ? QJsonValue() : QJsonValue(description)},
             {"hang", hang}});
}

QJsonObject IPhoneSimulator::lastInstall()
{
    // Without an "install" object in the reply the result is an empty object, not an error.
    return command({{"cmd", "last_install"}}).value(QStringLiteral("install")).toObject();
}

void IPhoneSimulator::unplug()
{
    command({{"cmd", "unplug"}});
}

void IPhoneSimulator::plug()
{
    command({{"cmd", "plug"}});
}

void IPhoneSimulator::setFault(const QString &where, const std::optional<QByteArray> &reply)
{
    QJsonObject c{{"cmd", "fault"}, {"where", where}};
    // JSON cannot carry raw bytes, so they travel as base64. No reply leaves the key out, while an
    // empty reply is sent as an empty string.
    if (reply)
        c.insert(QStringLiteral("reply"), QString::fromLatin1(reply->toBase64()));
    command(c);
}

void IPhoneSimulator::repeatFault(const QString &where, const QByteArray &reply, int times,
                                  std::chrono::milliseconds every)
{
    // The interval is sent in seconds: 250 ms becomes 0.25. Converting to double before dividing
    // keeps the fraction, which whole-number division would cut to 0.
    command({{"cmd", "fault"},
             {"where", where},
             {"reply", QString::fromLatin1(reply.toBase64())},
             {"times", times},
             {"every", double(every.count()) / 1000}});
}

void IPhoneSimulator::clearFault(const QString &where)
{
    command({{"cmd", "clear_fault"}, {"where", where}});
}

void IPhoneSimulator::floodReads(const QString &path)
{
    command({{"cmd", "afc_flood"}, {"path", path}});
}

void IPhoneSimulator::hangUpAFC(bool hangUp)
{
    command({{"cmd", "afc_hangup"}, {"value", hangUp}});
}

void IPhoneSimulator::shapeAFCAnswers(const QString &op, const QString &shape)
{
    command(
        {{"cmd", "afc_answer"}, {"op", op}, {"shape", shape.isEmpty() ? QJsonValue() : QJsonValue(shape)}});
}

void IPhoneSimulator::cutConnection(const QString &where, bool afterAnswer)
{
    command({{"cmd", "cut"}, {"where", where}, {"after", afterAnswer}});
}

void IPhoneSimulator::setRawAFCAnswer(const QString &op, const QByteArray &unit, qint64 times)
{
    // The unit is sent once, as base64, with the number of times beside it, so a very long answer
    // needs only a short command.
    command({{"cmd", "afc_raw"},
             {"op", op},
             {"unit", unit.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLatin1(unit.toBase64()))},
             {"times", times}});
}

void IPhoneSimulator::addRawNames(const QString &path, const QStringList &names)
{
    command({{"cmd", "afc_names"}, {"path", path}, {"names", QJsonArray::fromStringList(names)}});
}

int IPhoneSimulator::count(const QString &what)
{
    // A name the simulator does not list reads as 0, so a misspelt one looks like something that
    // never happened.
    return command({{"cmd", "counts"}}).value(QStringLiteral("counts")).toObject().value(what).toInt();
}

} // namespace testing_support
