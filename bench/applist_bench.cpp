// The app list's main-thread steps for a short and a long list: apps are added to the table and
// the grid 64 at a time (as the window shows them while their icons come), each step followed by
// the event loop's painting, while the table is hidden under the loading area; then the table is
// shown. Prints the longest step and the showing step for each length, and their ratios: work
// that followed the number of apps, not the rows in sight, shows as a ratio near the lengths'.
//
//   bench/run-applist-bench [--apps SHORT,LONG] [--rounds N]

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <algorithm>
#include <any>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Records.h"
#include "ios/AppListCollectionItem.h"
#include "ios/TableCell.h"
#include "platform/ui/CollectionView.h"
#include "platform/ui/TableView.h"
#include "platform/ui/Window.h"

namespace {

struct Apps : zv::TableViewDataSource, zv::TableViewDelegate {
    std::vector<zv::AppVoPtr> shown;
    int numberOfRowsInTableView(zv::TableView*) override { return static_cast<int>(shown.size()); }
    zv::View* tableViewViewForRow(zv::TableView* t, const std::string&, int row) override {
        auto* cell = static_cast<zv::TableCell*>(t->makeViewWithIdentifier(zv::TableCell::kIdentifier));
        if (cell) cell->setAppItem(shown[row]);
        return cell;
    }
};

struct Figures {
    double longestStep = 0, showing = 0;
};

Figures run(int count) {
    QImage icon(96, 96, QImage::Format_ARGB32);
    icon.fill(QColor(40, 120, 200));
    std::vector<zv::AppVoPtr> all;
    for (int i = 0; i < count; ++i) {
        auto app = std::make_shared<zv::AppVo>();
        app->setBundleId("com.example.app" + std::to_string(i));
        app->setName("App " + std::to_string(i));
        app->setImgIcon(icon);
        all.push_back(app);
    }
    Apps apps;
    zv::AppListCollectionItem prototype;
    zv::Window window(zv::Rect(100, 100, 460, 560));
    auto* table = new zv::TableView(zv::Rect(0, 0, 460, 510));
    table->setRowHeight(52);
    table->registerViewFactory(zv::TableCell::kIdentifier, [] { return new zv::TableCell(); });
    table->setDataSource(&apps);
    table->setDelegate(&apps);
    auto* grid = new zv::CollectionView(zv::Rect(0, 0, 460, 510));
    grid->setItemPrototype(&prototype);
    grid->setHidden(true);
    window.contentView()->addSubview(table);
    window.contentView()->addSubview(grid);
    window.show();
    QApplication::processEvents();
    table->setHidden(true);  // under the loading area while the apps come

    Figures f;
    QElapsedTimer clock;
    for (int i = 0; i < count; i += 64) {
        clock.start();
        const int end = std::min(count, i + 64);
        apps.shown.insert(apps.shown.end(), all.begin() + i, all.begin() + end);
        table->noteNumberOfRowsChanged();
        grid->appendContent(std::vector<std::any>(all.begin() + i, all.begin() + end));
        QApplication::processEvents();
        f.longestStep = std::max(f.longestStep, clock.nsecsElapsed() / 1e6);
    }
    clock.start();
    table->setHidden(false);
    QApplication::processEvents();
    f.showing = clock.nsecsElapsed() / 1e6;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int shortList = 500, longList = 5000, rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--apps") && i + 1 < argc) {
            std::sscanf(argv[++i], "%d,%d", &shortList, &longList);
        } else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--apps SHORT,LONG] [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    // The rounds take turns, so that the machine's load falls on both lengths alike; the best
    // round of each length counts.
    Figures best[2] = {{1e9, 1e9}, {1e9, 1e9}};
    for (int r = 0; r < rounds; ++r)
        for (int k = 0; k < 2; ++k) {
            const Figures f = run(k ? longList : shortList);
            best[k].longestStep = std::min(best[k].longestStep, f.longestStep);
            best[k].showing = std::min(best[k].showing, f.showing);
        }
    std::printf("apps\tlongest step ms\tshowing the table ms\n");
    std::printf("%d\t%.1f\t%.1f\n", shortList, best[0].longestStep, best[0].showing);
    std::printf("%d\t%.1f\t%.1f\n", longList, best[1].longestStep, best[1].showing);
    std::printf("ratio\t%.2f\t%.2f\t(the lengths' ratio: %.1f)\n", best[1].longestStep / best[0].longestStep,
                best[1].showing / best[0].showing, static_cast<double>(longList) / shortList);
    return 0;
}
