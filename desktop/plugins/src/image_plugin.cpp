// The image plugin ("plugin:image|…"): images as resources of the page, decoded from files or
// bytes.
#include <array>

#include <boost/json.hpp>

#include "core_support.h"
#include "zx/base/atomic_file.h"

namespace zx::desktop {
namespace internal {

namespace json = boost::json;

// Gives a pixbuf that is independent of the image, because g_bytes_new copies the pixels. A size
// of 0 or less keeps the image's own size; any other gives a square, so a 64x32 image asked for at
// 16 is squeezed to 16x16. The result can be null when GdkPixbuf can't allocate the scaled
// picture.
GRef<GdkPixbuf> ToPixbuf(const ImageResource& image, int size) {
  GBytes* bytes = g_bytes_new(image.rgba().data(), image.rgba().size());
  GRef<GdkPixbuf> pb(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width(),
                                               image.height(), image.width() * 4));
  // The pixbuf holds its own reference to the bytes, so this one must be given up or they would
  // leak.
  g_bytes_unref(bytes);
  if (size > 0 && pb && (image.width() != size || image.height() != size))
    pb.reset(gdk_pixbuf_scale_simple(pb.get(), size, size, GDK_INTERP_BILINEAR));
  return pb;
}

// The image an argument names: null gives none; a number is an image resource of the page; a
// text is the path of an image file (in the file-system scope); a list of bytes or base64 text
// in an object {bytes} is an image file's content.
Result<std::shared_ptr<ImageResource>> ImageFrom(const json::value* v, const std::string& owner,
                                                 const PathScope* scope) {
  // Success with a null pointer means "no image", so callers have to test the pointer as well as
  // the Result.
  if (!v || v->is_null()) return std::shared_ptr<ImageResource>();
  if (v->is_number()) {
    // WholeArg reads a named member, so the bare number is wrapped in an object to go through the
    // same reading as other rids.
    json::object o{{"rid", *v}};
    auto rid = WholeArg(o, "rid");
    auto image = rid ? ResourceTable::Shared().Get<ImageResource>(owner, *rid) : nullptr;
    if (!image) return Error("resource not found");
    return image;
  }
  if (v->is_string()) {
    // Without a scope no path is allowed at all; a null scope doesn't mean an unlimited one.
    if (!scope) return Error("forbidden path: " + std::string(v->as_string()));
    auto path = scope->Check(v->as_string());
    if (!path) return path.error();
    // Reads the path that Check returned, not the text of the page, so that the file opened is the
    // one that was checked.
    auto data = zx::ReadFile(*path);
    if (!data) return Error("failed to read the image " + *path + ": " + data.error().what());
    return DecodeImage(*data);
  }
  if (v->is_array()) {
    auto bytes = BytesArg(v);
    if (!bytes) return bytes.error();
    return DecodeImage(*bytes);
  }
  return Error("the image is neither an image resource, a path nor bytes");
}

}  // namespace internal

namespace {

namespace json = boost::json;
using namespace internal;

// Commands are found in kCommands and run as member functions that answer the invocation
// themselves. Images live in the shared ResourceTable under the page's label, so a page's rid
// leads only to its own images. The plugin itself keeps nothing but the path scope.
class ImagePlugin : public Plugin {
 public:
  explicit ImagePlugin(std::shared_ptr<PathScope> scope) : scope_(std::move(scope)) {}
  std::string_view name() const override { return "image"; }

  bool Handle(std::string_view command, zx::app::Invocation& inv, const Granted&) override {
    const Entry* entry = FindCommand(kCommands, command);
    // An unlisted name is left unanswered here; false tells the caller that the command isn't this
    // plugin's.
    if (!entry) return false;
    (this->*entry->run)(Call{entry->name, inv, inv.args(), Owner(inv)});
    return true;
  }

 private:
  // One call of a command: the invocation, its arguments and the page.
  struct Call {
    std::string_view command;
    // inv and args are references into the running call, so a Call must not be kept after Handle
    // returns. Work that is put off copies what it needs, as FromPath does.
    zx::app::Invocation& inv;
    const json::object& args;
    const std::string owner;
  };
  struct Entry {
    std::string_view name;
    void (ImagePlugin::*run)(const Call&);
  };
  static const std::array<Entry, 5> kCommands;

  static void Reject(zx::app::Invocation& inv, const Error& e) {
    inv.Reject(json::value(e.what()));
  }

  // Files the image as a resource of the page and answers its rid.
  static void AnswerAdded(const Call& c, Result<std::shared_ptr<ImageResource>> image) {
    // Takes the Result whole, so that callers can hand over a decoder's outcome without looking at
    // it; an error becomes the answer and nothing is filed.
    if (!image) return Answer(c.inv, image.error());
    Answer(c.inv, json::value(ResourceTable::Shared().Add(c.owner, std::move(*image))));
  }

  // Takes raw pixels, four bytes each. Both sides are held to 1..65535 before they are multiplied,
  // so the product is at most 4294836225 and the later casts to int lose nothing.
  void New(const Call& c) {
    auto width = WholeArg(c.args, "width"), height = WholeArg(c.args, "height");
    if (!width || *width == 0 || *width > 65535)
      return Reject(c.inv, InvalidArgs("width", c.command));
    if (!height || *height == 0 || *height > 65535)
      return Reject(c.inv, InvalidArgs("height", c.command));
    auto rgba = BytesArg(Arg(c.args, "rgba"));
    if (!rgba) return Reject(c.inv, InvalidArgs("rgba", c.command));
    if (*width * *height > kMaxImagePixels) return Reject(c.inv, Error("the image is too large"));
    // The count must match exactly: a 2x3 image needs 2 * 3 * 4 = 24 bytes. Code such as ToPixbuf
    // works out its reads from width and height, so a shorter buffer would be read past its end.
    if (rgba->size() != *width * *height * 4)
      return Reject(c.inv, Error("the image's pixels do not match its size"));
    AnswerAdded(c, std::make_shared<ImageResource>(static_cast<int>(*width),
                                                   static_cast<int>(*height), std::move(*rgba)));
  }

  void FromBytes(const Call& c) {
    auto bytes = BytesArg(Arg(c.args, "bytes"));
    if (!bytes) return Reject(c.inv, InvalidArgs("bytes", c.command));
    AnswerAdded(c, DecodeImage(*bytes));
  }

  void FromPath(const Call& c) {
    const json::value* path = Arg(c.args, "path");
    if (!path || !path->is_string()) return Reject(c.inv, InvalidArgs("path", c.command));
    // path points into the arguments of this call, while the lambda may run later, so the value is
    // copied. The copied scope pointer likewise keeps the PathScope alive without the lambda
    // needing the plugin.
    json::value p = *path;
    auto scope = scope_;
    AnswerLater(c.inv, [p, owner = c.owner, scope]() -> Result<json::value> {
      auto image = ImageFrom(&p, owner, scope.get());
      if (!image) return image.error();
      return json::value(ResourceTable::Shared().Add(owner, std::move(*image)));
    });
  }

  // The image resource the call names by rid; the call is answered when there is none.
  static std::shared_ptr<ImageResource> Named(const Call& c) {
    // A null return means the call has already been rejected, so callers must do nothing more; a
    // second answer would follow otherwise.
    auto rid = WholeArg(c.args, "rid");
    if (!rid) {
      Reject(c.inv, InvalidArgs("rid", c.command));
      return nullptr;
    }
    auto image = ResourceTable::Shared().Get<ImageResource>(c.owner, *rid);
    if (!image) Reject(c.inv, Error("resource not found"));
    return image;
  }

  void Rgba(const Call& c) {
    if (auto image = Named(c)) c.inv.Resolve(json::value(Base64(image->rgba())));
  }

  void Size(const Call& c) {
    if (auto image = Named(c))
      c.inv.Resolve(json::value{{"width", image->width()}, {"height", image->height()}});
  }

  std::shared_ptr<PathScope> scope_;
};

// The handlers are private, so this table is the only way to them. A new command needs a row here
// and a larger array size in both declarations; a size raised without a row would leave an entry
// with a null function pointer.
const std::array<ImagePlugin::Entry, 5> ImagePlugin::kCommands = {{
    {"new", &ImagePlugin::New},
    {"from_bytes", &ImagePlugin::FromBytes},
    {"from_path", &ImagePlugin::FromPath},
    {"rgba", &ImagePlugin::Rgba},
    {"size", &ImagePlugin::Size},
}};

}  // namespace

// Feeds the bytes to a GdkPixbufLoader, which detects the format, and repacks the result as RGBA
// with 8 bits per channel and no gaps between rows. For an animation, this gives the loader's
// static picture.
Result<std::shared_ptr<ImageResource>> DecodeImage(std::string_view bytes) {
  if (bytes.empty()) return Error("failed to decode the image: no bytes");
  GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                    bytes.size(), &err);
  if (ok) {
    // Closing ends the input and can fail even after a good write, for instance when the file is
    // cut short.
    ok = gdk_pixbuf_loader_close(loader.get(), &err);
  } else {
    // A loader has to be closed before its last reference goes, even after a failed write. The
    // error is ignored because err already holds the first one, which must not be overwritten.
    gdk_pixbuf_loader_close(loader.get(), nullptr);
  }
  if (!ok) {
    std::string why = err && err->message ? err->message : "unknown format";
    if (err) g_error_free(err);
    return Error("failed to decode the image: " + why);
  }
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!pb) return Error("failed to decode the image: unknown format");
  // Both branches hand GRef a reference of its own: the loader's pixbuf gets an extra one, and
  // gdk_pixbuf_add_alpha returns a new opaque pixbuf. Without the extra reference, the loader's
  // own would be released twice.
  GRef<GdkPixbuf> rgba(gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb))
                                                    : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_n_channels(rgba.get()) != 4 ||
      gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8)
    return Error("failed to decode the image: unsupported pixel format");
  const int w = gdk_pixbuf_get_width(rgba.get()), h = gdk_pixbuf_get_height(rgba.get());
  // Widened before multiplying: 50000 * 50000 is 2500000000, too much for a 32-bit int.
  if (static_cast<std::size_t>(w) * static_cast<std::size_t>(h) > kMaxImagePixels)
    return Error("the image is too large");
  // Rows may be padded, so they are copied one by one. With w = 3 and a stride of 16, row 2 starts
  // at byte 32 of px but at byte 24 of out. One copy of the whole block would carry the padding
  // along and shear the picture.
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* px = gdk_pixbuf_read_pixels(rgba.get());
  std::string out;
  out.reserve(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    out.append(reinterpret_cast<const char*>(px + static_cast<std::ptrdiff_t>(y) * stride),
               static_cast<std::size_t>(w) * 4);
  return std::make_shared<ImageResource>(w, h, std::move(out));
}

std::shared_ptr<Plugin> MakeImagePlugin(std::shared_ptr<PathScope> scope) {
  return std::make_shared<ImagePlugin>(std::move(scope));
}

}  // namespace zx::desktop
