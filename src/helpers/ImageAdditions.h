#pragma once

#include <QIcon>
#include <QString>

// The file-type, link and generic-file pictures of the status menu and the
// main app's lists, looked up by name among the Agent's compiled-in resources.
// An image is a QIcon (it scales, and menus take it as it is); a null QIcon
// (isNull()) is none: no resource of that name.
namespace qv::images {

// The resource behind an image name: ":/images/NAME" as it stands, else
// ":/images/NAME.svg", else ":/images/NAME.png". Empty when there is none.
QString resourcePathForImageNamed(const QString& name);

// The image of that name; none (a null QIcon) when no such resource exists.
QIcon imageNamed(const QString& name);

// The image name for a file path by its extension in lower case, with
// "OnDark" or "OnLight" at the end: "NumbersFile", "ExcellFile" (xls xlsx),
// "WordFile" (doc docx), "PowerpointFile" (ppt pptx pps ppsx), "KeynoteFile"
// (key), "PagesFile" (pages), "PdfFile" (pdf), "MovieFile" (mp4 mov mpeg mpg
// wmv avi m4v), "AudioFile" (m4a mp3 wav wma aif). Empty for any other
// extension or none at all (see strings::pathExtension): there is no fallback
// to the generic image.
QString fileImageNameForPath(const QString& path, bool darkBackground);

// "UrlOnDark" / "UrlOnLight" and "GenericFileOnDark" / "GenericFileOnLight".
QString linkImageName(bool darkBackground);
QString genericFileImageName(bool darkBackground);

// The images for those names; none when the path has no file-type image or
// the resource is missing.
QIcon quorvandelFileImageWithPath(const QString& path, bool darkBackground);
QIcon quorvandelLinkImageOnDarkBackground(bool darkBackground);
QIcon quorvandelGenericFileImageOnDarkBackground(bool darkBackground);

} // namespace qv::images
