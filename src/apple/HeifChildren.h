#pragma once

#include "HeifChild.h"

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace apple {

// The helper processes that make thumbnails of HEIF pictures, and the two threads that feed them:
// at most two pictures are decoded at once, each in a process of its own, kept for the next
// picture while it stays sound. A process that fails a picture in any way (past a ceiling, a
// signal, an exit, a malformed answer) is dropped, the picture gets no thumbnail, the failure is
// logged once, and the next picture gets a fresh process.
//
// The threads live as long as the owner: a helper ends with the thread that started it.
// Destroying the owner kills and reaps its processes and answers every waiting request with none.
class HeifChildren
{
public:
    struct Settings
    {
        QString helper; // the path of tovarindo-heif
        HeifChild::Ceilings ceilings;
        HeifChild::OutputSink output; // what the processes write to their standard error, as it comes
    };

    // How a picture ended; a picture never sent to a helper (the owner ending) ends as stopped.
    using Result = HeifChild::Outcome;
    using Done = std::function<void(Result)>;

    // The helper beside this program, else the one of this build tree; the ceilings of this build.
    static Settings defaults();

    explicit HeifChildren(Settings settings = defaults());
    ~HeifChildren();
    HeifChildren(const HeifChildren &) = delete;
    HeifChildren &operator=(const HeifChildren &) = delete;

    // A JPEG thumbnail of `bytes`, at most `maxSide` on its longer side, given to `done` once, on
    // one of the owner's threads (or in its destructor, for a request still waiting).
    void decode(QByteArray bytes, int maxSide, Done done);
    // The same, waiting for it.
    Result decodeAndWait(QByteArray bytes, int maxSide);

    // Kills and reaps the processes, answers every waiting request with none, and refuses later
    // ones. Called by the destructor; waits for the owner's threads, so never from one of them.
    void end();

    // The application's: made at its first use and ended with the QCoreApplication, before Qt's
    // thread pool waits for its threads. None once it has ended.
    static std::shared_ptr<HeifChildren> shared();

private:
    struct Request
    {
        QByteArray bytes;
        int maxSide = 0;
        Done done;
    };

    void serve();
    Result attempt(std::unique_ptr<HeifChild> &child, const Request &request);
    void report(const Result &result);

    Settings m_settings;
    int m_stop = -1; // an eventfd, readable once the owner ends
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Request> m_requests;
    bool m_ending = false;
    bool m_unavailableLogged = false;
    std::mutex m_joinMutex;
    std::vector<std::thread> m_threads;
};

} // namespace apple
