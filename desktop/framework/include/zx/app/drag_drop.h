#pragma once

// Files dragged over a window's own page. The framework reports them to the application's
// handler first and then to the page, as the events below (positions in physical pixels from
// the top-left of the window's content):
//   "zx://drag-enter"  {paths: [..], position: {x, y}}
//   "zx://drag-over"   {position: {x, y}}
//   "zx://drag-drop"   {paths: [..], position: {x, y}}
//   "zx://drag-leave"  null
// Only drags that carry local files are reported. The page's own drop handling (HTML drag and
// drop with File objects) is not changed.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::app {

class Window;

inline constexpr std::string_view kDragEnterEvent = "zx://drag-enter";
inline constexpr std::string_view kDragOverEvent = "zx://drag-over";
inline constexpr std::string_view kDragDropEvent = "zx://drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "zx://drag-leave";

enum class DragDropKind { kEnter, kOver, kDrop, kLeave };

struct DragDropEvent {
  DragDropKind kind = DragDropKind::kOver;
  std::vector<std::string> paths;  // kEnter and kDrop: the local paths, in the drag's order
  double x = 0;                    // logical pixels from the top-left of the window's content
  double y = 0;
};

// Called on the main thread before the page hears of the event.
using DragDropHandler = std::function<void(Window&, const DragDropEvent&)>;

// The local paths of a "text/uri-list" (RFC 2483): one URI a line, "#" lines are comments.
// Only "file:" URIs without a host or with "localhost" count; "%XX" escapes are decoded; a path
// that is not absolute or holds a NUL byte is skipped.
std::vector<std::string> LocalPathsFromUriList(std::string_view uri_list);

}  // namespace zx::app
