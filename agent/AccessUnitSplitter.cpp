#include "agent/AccessUnitSplitter.h"

#include <string>

namespace zv::agent {

namespace {

bool isPicture(int type) { return type >= 1 && type <= 5; }

// Units that, after a picture, can only belong to the next access unit.
bool beginsNextUnit(int type) { return type == 6 || type == 7 || type == 8 || (type >= 14 && type <= 18); }

// Offset of the next three-byte start code at or after `from`, or npos.
size_t findStartCode(const std::vector<uint8_t>& bytes, size_t from) {
    for (size_t i = from; i + 2 < bytes.size(); ++i) {
        if (bytes[i + 2] > 1) {
            i += 2;
        } else if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            return i;
        }
    }
    return std::string::npos;
}

}  // namespace

void AccessUnitSplitter::reset() {
    pending_.clear();
    bufferStarts_.clear();
    scanned_ = 0;
    hasPicture_ = keyframe_ = afterFlush_ = synced_ = false;
}

void AccessUnitSplitter::emit(size_t end, const Sink& sink) {
    if (end > 0) sink(pending_.data(), end, keyframe_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(end));
    scanned_ = scanned_ >= end ? scanned_ - end : 0;
    hasPicture_ = keyframe_ = false;
    bufferStarts_.clear();
}

void AccessUnitSplitter::feed(const uint8_t* data, size_t size, const Sink& sink) {
    pending_.insert(pending_.end(), data, data + size);
    while (true) {
        size_t at = findStartCode(pending_, scanned_);
        if (at == std::string::npos) {
            // Keep the last two bytes unscanned: a start code may straddle the next read.
            scanned_ = pending_.size() >= 2 ? pending_.size() - 2 : 0;
            if (!synced_ && pending_.size() > 3) {
                // Nothing yet that begins a unit: bytes before the first start code are no use.
                pending_.erase(pending_.begin(), pending_.end() - 3);
                scanned_ = 0;
            }
            return;
        }
        // The header byte, and for a slice the first byte of its header, must be here to decide.
        if (at + 4 >= pending_.size()) {
            scanned_ = at;
            return;
        }
        const size_t begin = at > 0 && pending_[at - 1] == 0 ? at - 1 : at;
        if (!synced_ || afterFlush_) {
            if (begin > 0) {
                // Bytes that begin no unit: after a flush they are the rest of a unit already
                // handed over, which the writer had only paused in.
                if (afterFlush_) ++torn_;
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(begin));
                at -= begin;
            }
            synced_ = true;
            afterFlush_ = false;
            hasPicture_ = keyframe_ = false;
            bufferStarts_.clear();
        }
        scanned_ = at + 3;
        const size_t unitBegin = at > 0 && pending_[at - 1] == 0 ? at - 1 : at;
        const int type = pending_[at + 3] & 0x1f;
        // first_mb_in_slice is the slice header's first field; as Exp-Golomb, 0 is a single 1 bit.
        const bool firstSlice = isPicture(type) && (pending_[at + 4] & 0x80) != 0;
        if (hasPicture_ && (type == 9 || beginsNextUnit(type) || firstSlice)) {
            emit(unitBegin, sink);
            at -= unitBegin;
            scanned_ = at + 3;
        }
        if (!hasPicture_) bufferStarts_.push_back(at > 0 && pending_[at - 1] == 0 ? at - 1 : at);
        if (isPicture(type)) hasPicture_ = true;
        if (type == 5) keyframe_ = true;
    }
}

AccessUnitSplitter::Pending AccessUnitSplitter::pending(size_t piece) const {
    if (!hasPicture_) return Pending::NoPicture;
    // A start code at the end still waits for its header: more bytes are on their way.
    if (scanned_ + 2 < pending_.size() || piece == 0) return Pending::Unsure;
    for (size_t start : bufferStarts_)
        if ((pending_.size() - start) % piece == 0) return Pending::Unsure;
    return Pending::Whole;
}

bool AccessUnitSplitter::flush(const Sink& sink) {
    if (!hasPicture_) return false;
    emit(pending_.size(), sink);
    scanned_ = 0;
    afterFlush_ = true;
    return true;
}

}  // namespace zv::agent
