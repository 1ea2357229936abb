#pragma once

#include <Dicom/DicomError.h>

#include <memory>
#include <string>
#include <vector>

namespace Tessaron
{
	class Data;
	class SharedImageSet;
}

namespace Tessaron::Dicom
{
	struct FrameDescriptor;

	/// A module extension: reads one optional module (or a related group of attributes) of the
	/// datasets of an image set while it is loaded, and writes it back while the set is exported.
	/// Pixel data and geometry are the IOD's business; everything else that travels beside an image
	/// set goes through extensions.
	///
	/// Extensions are held by the IOD registry, one set of objects per registry (cloned from the
	/// defaults with clone()). The loader calls load() once per frame of every image it builds,
	/// after that frame's IOD stored its properties; the export road calls save() once per image
	/// slice. An extension keeps nothing between calls: whatever persists goes into the image set
	/// or the dataset being written. Problems found without throwing are recorded on the
	/// extension's own error channel (buffered while no handler is registered).
	/// Not thread-safe, and never called by two threads at once: one loader or writer uses an
	/// extension at a time, and a save of one dataset per slice, which makes its slices on several
	/// threads, makes its calls of save() one after another; the reports of a call reach the
	/// handlers on the thread that made it.
	class Extension : public ErrorRecorder
	{
	public:
		Extension();
		/// Copies the flag and the error channel (handlers and buffered errors).
		Extension(Extension const& other);
		Extension& operator=(Extension const& other);
		~Extension() override;

		/// A new extension for another registry. Whether it copies this one's flag and error
		/// channel or starts afresh (enabled, no handlers, nothing buffered) is the class's choice.
		virtual std::unique_ptr<Extension> clone() const = 0;

		/// The extension's name in messages, and the key of its enabled flag in the registry's
		/// properties; must be unique among the extensions of one registry and stable.
		virtual std::string name() const = 0;

		/// Reads the extension's module from the frame's dataset (`frame.iod->dataset()`) into the
		/// image set. `frame.imageIndex` and `frame.sliceIndex` name the image and slice the frame
		/// became; image 0, slice 0 is the first frame of the set. Returns additional data objects
		/// that belong beside the set (owned by the caller). Unexpected failures are thrown as
		/// std::exception; the loader reports them and goes on with the next frame.
		virtual std::vector<std::unique_ptr<Data>> load(FrameDescriptor const& frame, SharedImageSet& set) const = 0;

		/// Writes the extension's module for one image slice into the dataset of `frame.iod`.
		/// An extension that writes nothing has an empty body. Failures as for load().
		virtual void save(FrameDescriptor const& frame, SharedImageSet const& set) const = 0;

		/// Whether a writer's user interface offers the extension to be switched; true here. Neither
		/// the loading nor the writing road looks at it.
		virtual bool showInWriterUI() const;

		/// Whether loader and writer run the extension; true after construction. The registry's
		/// configure() writes it and configuration() reads it.
		bool enabled = true;
	};
}
