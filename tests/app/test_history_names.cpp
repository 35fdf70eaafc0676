// The history page shows recorded paths as the journal does: a name cannot reorder
// or hide what the row says.
#include <gtest/gtest.h>

#include <QTableWidget>

#include "model/history_entries.hpp"
#include "views/history_page.hpp"

namespace vdr::ui {
namespace {

// Each case gets a fresh page holding one entry, then reads the row back through both the cell
// text and the model's tooltip role.
TEST(HistoryNames, RecordedPathsAreShownEscaped) {
    struct Case {
        QString source;
        QString container;
        QString source_shown;
        QString container_shown;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("/home/a/Documents"), QStringLiteral("/mnt/b/docs.orxh"),
         QStringLiteral("/home/a/Documents"), QStringLiteral("docs.orxh")},
        {QString::fromUtf8("/home/a/\u202Efdp.exe"),
         QString::fromUtf8("/mnt/b/x\u200F\u2066y.orxh"), QStringLiteral("/home/a/\\u202efdp.exe"),
         QStringLiteral("x\\u200f\\u2066y.orxh")},
        {QStringLiteral("/home/a/t\x1b[2Jx"), QStringLiteral("/mnt/b/\x7fz.orxh"),
         QStringLiteral("/home/a/t\\x1b[2Jx"), QStringLiteral("\\x7fz.orxh")},
    };
    for (const Case& c : cases) {
        HistoryPage page;
        HistoryEntry e;
        e.source = c.source;
        e.container = c.container;
        e.timestamp = QStringLiteral("2026-03-01T14:05:09");
        page.set_entries({e});
        // Stops the test here, since the reads below need row 0 to exist.
        ASSERT_EQ(page.model->rowCount(), 1);
        EXPECT_EQ(page.cell_text(0, HistoryPage::SOURCE), c.source_shown) << c.source.toStdString();
        EXPECT_EQ(page.cell_text(0, HistoryPage::CONTAINER), c.container_shown)
            << c.container.toStdString();
        // The tooltip must be escaped too, or hovering would bring back the raw characters.
        EXPECT_EQ(page.model->index(0, HistoryPage::SOURCE).data(Qt::ToolTipRole).toString(),
                  c.source_shown);
    }
}

}  // namespace
}  // namespace vdr::ui
