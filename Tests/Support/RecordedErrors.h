#pragma once

// Collects the errors a recorder delivers, for suites that link the plug-in.

#include <Dicom/DicomError.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

namespace Tessaron::TestSupport
{
	/// Every error the recorder delivers from now on (and those it had buffered). The handler
	/// points at this object, so it must outlive the recorder's deliveries and never be copied.
	struct RecordedErrors
	{
		explicit RecordedErrors(Dicom::ErrorRecorder& recorder)
		{
			recorder.registerErrorHandler([this](Dicom::Error const& e) { errors.push_back(e); });
		}
		RecordedErrors(RecordedErrors const&) = delete;
		RecordedErrors& operator=(RecordedErrors const&) = delete;

		std::vector<std::string> messages() const
		{
			std::vector<std::string> result;
			for (Dicom::Error const& e : errors)
				result.push_back(e.message);
			return result;
		}

		/// How many errors carry exactly this message.
		int count(std::string const& message) const
		{
			return static_cast<int>(
			    std::count_if(errors.begin(), errors.end(), [&](Dicom::Error const& e) { return e.message == message; }));
		}
		std::size_t withMessage(std::string const& message) const { return static_cast<std::size_t>(count(message)); }

		std::size_t count(Dicom::Error::Code code, Dicom::Error::Type type) const
		{
			return static_cast<std::size_t>(std::count_if(errors.begin(), errors.end(), [&](Dicom::Error const& e) {
				return e.code == code && e.type == type;
			}));
		}
		std::size_t count(Dicom::Error::Type type) const
		{
			return static_cast<std::size_t>(
			    std::count_if(errors.begin(), errors.end(), [&](Dicom::Error const& e) { return e.type == type; }));
		}

		std::vector<Dicom::Error> withTag(Dicom::TagProxy tag) const
		{
			std::vector<Dicom::Error> found;
			std::copy_if(errors.begin(), errors.end(), std::back_inserter(found), [&](Dicom::Error const& e) { return e.tag == tag; });
			return found;
		}

		/// One line per error (code/type tag message), for failure messages.
		std::string describe() const
		{
			std::string text;
			for (Dicom::Error const& e : errors)
				text += std::to_string(e.code) + "/" + std::to_string(e.type) + " " + e.tag.toString() + " " + e.message + "\n";
			return text;
		}

		std::vector<Dicom::Error> errors;
	};
}
