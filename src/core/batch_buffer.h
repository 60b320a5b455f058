#pragma once
// The collector's buffer of one batch kind's rows.

#include <cstddef>
#include <vector>

namespace mervo {

// The collector's rows of one batch kind. Clearing keeps the capacity.
template <typename Row>
class BatchBuffer {
public:
    void append(const Row& row) { rows_.push_back(row); }
    void clear() { rows_.clear(); }
    bool empty() const { return rows_.empty(); }
    size_t size() const { return rows_.size(); }
    const std::vector<Row>& rows() const { return rows_; }
    // Trades rows with `other` (the flush takes them out under a lock this way).
    void swap(std::vector<Row>& other) { rows_.swap(other); }

private:
    std::vector<Row> rows_;
};

}  // namespace mervo
