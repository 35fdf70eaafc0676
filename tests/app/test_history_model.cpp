// The history model hands its rows to the view a page at a time: a long history never
// becomes one row (or widget) per record at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "model/history_entries.hpp"
#include "views/history_model.hpp"

namespace vdr::ui {
namespace {

std::vector<HistoryEntry> records(int n) {
    std::vector<HistoryEntry> out(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)].source = QString::number(i);
    return out;
}

TEST(HistoryModel, HandsRowsOverAPageAtATime) {
    struct Case {
        int records;
        std::vector<int> rows_after_each_fetch;  // the first: before any fetch
    };
    constexpr int page = HistoryModel::PAGE_ROWS;
    const std::vector<Case> cases = {
        {0, {0}},
        {1, {1}},
        {page, {page}},
        {page + 1, {page, page + 1}},
        {20000, {page, 2 * page, 3 * page}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        HistoryModel model;
        model.set_entries(records(c.records));
        for (std::size_t i = 0; i < c.rows_after_each_fetch.size(); ++i) {
            if (i > 0) model.fetchMore({});
            const int rows = c.rows_after_each_fetch[i];
            ASSERT_EQ(model.rowCount(), rows) << i;
            EXPECT_EQ(model.canFetchMore({}), rows < c.records) << i;
            // The last row handed over shows its record; the next one is not there yet.
            if (rows > 0) {
                EXPECT_EQ(model.index(rows - 1, HistoryModel::SOURCE).data().toString(),
                          QString::number(rows - 1));
            }
            EXPECT_EQ(model.entry(rows), nullptr);
        }
        // A new history starts again from its first page.
        model.set_entries(records(c.records));
        EXPECT_EQ(model.rowCount(), std::min(c.records, page));
    }
}

}  // namespace
}  // namespace vdr::ui
