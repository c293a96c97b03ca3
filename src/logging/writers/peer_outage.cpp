#include "logging/writers/peer_outage.h"

#include <algorithm>

namespace logging {

namespace {

std::string secondsText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string linesText(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); }

}  // namespace

void PeerOutage::hold(std::string_view line) {
  held_.emplace_back(line);
  heldBytes_ += line.size();
  // The most recent lines are kept: those are the ones a peer that is back wants.
  while (held_.size() > 1 && (held_.size() > backOff_.holdLines || heldBytes_ > backOff_.holdBytes)) {
    heldBytes_ -= held_.front().size();
    held_.pop_front();
    ++lost_;
  }
}

bool PeerOutage::holding(std::string_view line, Clock::time_point now) {
  if (!active_ || now >= retryAt_) return false;
  hold(line);
  return true;
}

std::deque<std::string>& PeerOutage::tryWith(std::string_view line) {
  hold(line);
  return held_;
}

void PeerOutage::sent() {
  heldBytes_ -= held_.front().size();
  held_.pop_front();
}

std::optional<Error> PeerOutage::failed(const Error& err, Clock::time_point now) {
  if (!active_) {
    ++lost_;
    active_ = true;
    began_ = now;
    wait_ = backOff_.first;
    retryAt_ = now + wait_;
    return Error(err.text + " (its lines are held until it answers; next try in " + secondsText(wait_) + ")");
  }
  wait_ = now - began_ < backOff_.steadyFor ? backOff_.first : std::min(wait_ * 2, backOff_.longest);
  retryAt_ = now + wait_;
  return std::nullopt;
}

std::optional<std::string> PeerOutage::recovered(std::string_view peer) {
  if (!active_) return std::nullopt;
  std::string text = std::string(peer) + ": answers again; " + linesText(lost_) + " lost while it did not";
  active_ = false;
  wait_ = std::chrono::milliseconds(0);
  lost_ = 0;
  return text;
}

std::optional<std::string> PeerOutage::stillOut(std::string_view peer) const {
  if (!active_) return std::nullopt;
  return std::string(peer) + ": still not answering; " + linesText(lost_ + held_.size()) + " lost";
}

}  // namespace logging
