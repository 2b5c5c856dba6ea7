// Image files as the chat hands them over: what kind they are, judged by
// their bytes rather than by the name or type a sender claims, and their
// location metadata taken out before they are stored under the published
// media folder. Only metadata blocks are rewritten or dropped; the
// compressed image data is copied byte for byte, never decoded.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace botdesk::imagemeta {

enum class Kind { Jpeg, Png, Webp, Gif, Heic, Other };

// The kind the first bytes announce; Other for anything unrecognised.
Kind Sniff(std::string_view bytes);
// True for the kinds browsers show inline (JPEG, PNG, WebP, GIF).
bool BrowserShows(Kind kind);
// The file name extension of a kind, with its dot (".jpg"); "" for Other.
std::string_view Extension(Kind kind);

// The image with every location tag removed and nothing else changed that
// can be kept: in JPEG, PNG and WebP the EXIF GPS directory is emptied (the
// orientation and every other EXIF tag stay), and the XMP packet and, in
// JPEG, the Photoshop/IPTC block are dropped whole, since both carry place
// names and coordinates in free form. HEIC keeps its layout: its EXIF item
// is rewritten without GPS at its own length and its XMP item blanked.
// GIF and anything else come back unchanged (they carry no EXIF). Error
// text: "strip <kind>: <cause>" for a file whose framing is broken
// (truncated, a block running past the end) or whose metadata cannot be
// reached to be cleaned.
std::expected<std::string, std::string> StripLocation(std::string_view bytes);

}  // namespace botdesk::imagemeta
