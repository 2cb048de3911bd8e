// The window's heaviest views at the sizes a large phone gives them: the media grid over
// 100,000 photos in 400 months (one frame, and a scroll from top to bottom) and the file table
// over a folder of 50,000 items (a new list, a re-sort through the header, Select All).
#include "Rounds.h"
#include "model/AppModel.h"
#include "runtime/ProcessSettings.h"
#include "ui/FileTable.h"
#include "ui/FileTableModel.h"
#include "ui/MediaGrid.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QPixmap>
#include <QScrollBar>
#include <QTest>
#include <benchmark/benchmark.h>
#include <ctime>

namespace {

device::RemoteItem photo(quint32 id, const QDateTime &date)
{
    const bool video = id % 7 == 0;
    return device::RemoteItem(id, 1, device::rootFolderID,
                              QStringLiteral("IMG_%1.%2").arg(id).arg(video ? "MP4" : "JPG"), 3'000'000 + id,
                              date, false);
}

// 100,000 items in 400 months, newest first.
void fillMedia(model::AppModel &model)
{
    QList<model::MediaSection> sections;
    QList<device::RemoteItem> all;
    quint32 id = 1;
    const QDateTime start(QDate(2026, 12, 1), QTime(12, 0), Qt::UTC);
    for (int month = 0; month < 400; ++month) {
        const QDateTime date = start.addMonths(-month);
        model::MediaSection section{QStringLiteral("%1-%2").arg(date.date().year()).arg(date.date().month()),
                                    QLocale().toString(date.date(), QStringLiteral("MMMM yyyy")),
                                    {}};
        for (int i = 0; i < 250; ++i)
            section.items.append(photo(id++, date));
        all.append(section.items);
        sections.append(std::move(section));
    }
    model.setPhase(model::Phase::connected());
    model.setLocation(model::Location::media());
    model.setDisplayedItems(all);
    model.setMediaSections(sections);
}

void BM_MediaGridFrame(benchmark::State &state)
{
    model::AppModel model;
    fillMedia(model);
    ui::MediaGridView grid(model);
    grid.resize(1120, 720);
    grid.show();
    QApplication::processEvents();
    grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->maximum() / 2);
    QPixmap frame(grid.viewport()->size());
    for (auto _ : state) {
        grid.viewport()->render(&frame);
        benchmark::DoNotOptimize(frame.cacheKey());
    }
}
BENCHMARK(BM_MediaGridFrame)->Unit(benchmark::kMillisecond);

double threadMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// One frame per page from the top to the bottom. The slowest frame is reported as worst_ms (wall
// time, which counts the machine's other load) and worst_cpu_ms (this thread's processor time).
void BM_MediaGridScroll(benchmark::State &state)
{
    model::AppModel model;
    fillMedia(model);
    ui::MediaGridView grid(model);
    grid.resize(1120, 720);
    grid.show();
    QApplication::processEvents();
    QPixmap frame(grid.viewport()->size());
    QScrollBar *bar = grid.verticalScrollBar();
    grid.viewport()->render(&frame); // icons and fonts are loaded once, before the first frame
    double worst = 0, worstCPU = 0;
    qint64 frames = 0;
    for (auto _ : state) {
        for (int y = 0; y <= bar->maximum(); y += bar->pageStep()) {
            QElapsedTimer timer;
            timer.start();
            const double cpu = threadMilliseconds();
            bar->setValue(y);
            grid.viewport()->render(&frame);
            worstCPU = std::max(worstCPU, threadMilliseconds() - cpu);
            worst = std::max(worst, timer.nsecsElapsed() / 1e6);
            ++frames;
        }
    }
    state.counters["worst_ms"] = worst;
    state.counters["worst_cpu_ms"] = worstCPU;
    state.counters["frames"] = double(frames) / double(state.iterations());
}
BENCHMARK(BM_MediaGridScroll)->Unit(benchmark::kMillisecond)->Iterations(1);

QList<device::RemoteItem> folderItems()
{
    QList<device::RemoteItem> items;
    const QDateTime date(QDate(2024, 3, 1), QTime(12, 0), Qt::UTC);
    for (quint32 id = 1; id <= 50'000; ++id)
        items.append(device::RemoteItem(id, 1, device::rootFolderID, QStringLiteral("IMG_%1.JPG").arg(id),
                                        id * 1000, date.addSecs(id), false));
    return items;
}

struct Table
{
    model::AppModel model;
    ui::FileTable table{model};

    Table()
    {
        model.setPhase(model::Phase::connected());
        model.setStorages({device::StorageInfo{1, "Internal", 0, 0, false, {}, {}}});
        model.setLocation(model::Location{1, "Internal", {}, false});
        model.setItems(folderItems());
        table.resize(1120, 720);
        table.show();
        QApplication::processEvents();
    }
};

// A new list of 50,000 items with 1,000 of them selected: the rows reset and the selection shown.
void BM_FileTableReset(benchmark::State &state)
{
    Table t;
    const QList<device::RemoteItem> items = folderItems();
    QSet<quint32> some;
    for (quint32 id = 1; id <= 1000; ++id)
        some.insert(id * 37 % 50'000 + 1);
    t.model.setSelection(some);
    for (auto _ : state) {
        t.model.setDisplayedItems(items);
        QApplication::processEvents();
    }
}
BENCHMARK(BM_FileTableReset)->Unit(benchmark::kMillisecond);

// A click on the Size header: the model re-sorts the 50,000 items and the table shows them.
void BM_FileTableResort(benchmark::State &state)
{
    Table t;
    QHeaderView *header = t.table.horizontalHeader();
    const QPoint size(header->sectionViewportPosition(ui::FileTableModel::sizeColumn) + 20,
                      header->height() / 2);
    for (auto _ : state) {
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, size);
        QApplication::processEvents();
    }
}
BENCHMARK(BM_FileTableResort)->Unit(benchmark::kMillisecond);

// Select All over 50,000 rows and back.
void BM_FileTableSelectAll(benchmark::State &state)
{
    Table t;
    for (auto _ : state) {
        t.model.toggleSelectAll();
        QApplication::processEvents();
        state.PauseTiming();
        t.model.setSelection({});
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FileTableSelectAll)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    runtime::applyProcessSettings(); // as the application does
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return rounds::run(argc, argv);
}
