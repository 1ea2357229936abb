#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>

/// The plug-in's identifier, as `tessaronPluginId` returns it.
#define TESSARON_DICOM_PLUGIN_ID "Tessaron.Dicom"

/// The descriptor the host checks before it creates the plug-in: the host version it was built for
/// and the versions of the plug-in and of the DICOM and JPEG 2000 libraries it was built with. The
/// sources that use it are built with TESSARON_PLUGIN_VERSION and TESSARON_OPENJPEG_VERSION defined.
#define TESSARON_DICOM_PLUGIN_DESCRIPTOR                                                                          \
	"__TESSARON_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=|pluginversion=" TESSARON_PLUGIN_VERSION \
	"|dcmtkversion=" OFFIS_DCMTK_VERSION_STRING "|openjpegversion=" TESSARON_OPENJPEG_VERSION
