#pragma once

// What de-identification must not leave behind: the identifying values of an original dataset,
// looked for anywhere in what was loaded from it.

#include <Dicom/DicomAnonymization.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <set>
#include <string>

namespace Tessaron::DeidentificationCheck
{
	template <class Visit>
	void forEachElement(DcmItem& item, Visit const& visit)
	{
		for (unsigned long i = 0; i < item.card(); ++i)
		{
			DcmElement* element = item.getElement(i);
			if (!element)
				continue;
			if (element->ident() == EVR_SQ)
			{
				auto* sequence = static_cast<DcmSequenceOfItems*>(element);
				for (unsigned long k = 0; k < sequence->card(); ++k)
					if (DcmItem* nested = sequence->getItem(k))
						forEachElement(*nested, visit);
				continue;
			}
			visit(*element);
		}
	}

	inline std::string valueOf(DcmElement& element)
	{
		OFString value;
		if (!element.isaString() || element.getOFStringArray(value).bad())
			return std::string();
		return std::string(value.c_str(), value.length());
	}

	/// Whether the strict profile does not keep the attribute: it names it with another action
	/// than "K", or it is private.
	inline bool identifying(DcmElement& element)
	{
		auto const& profile = Dicom::tagDeidentificationActionBasicProfile();
		DcmTagKey const key = element.getTag().getXTag();
		auto const found = profile.find(Dicom::TagProxy(key));
		return found != profile.end() ? found->second != "K" : key.isPrivate();
	}

	/// The text values (four characters or more) of the identifying attributes.
	inline std::set<std::string> identifyingValues(DcmItem& original)
	{
		std::set<std::string> values;
		forEachElement(original, [&](DcmElement& element) {
			std::string const value = valueOf(element);
			if (identifying(element) && value.size() >= 4)
				values.insert(value);
		});
		return values;
	}

	/// The identifying values of `original` found in any identifying attribute of `loaded` (a UID
	/// that moved to another attribute included). Attributes the profile keeps may well hold the
	/// same text by chance (a date, a time), so they are not looked at.
	inline std::set<std::string> leaks(DcmItem& original, DcmItem& loaded)
	{
		std::set<std::string> const values = identifyingValues(original);
		std::set<std::string> found;
		forEachElement(loaded, [&](DcmElement& element) {
			std::string const value = valueOf(element);
			if (identifying(element) && values.count(value))
				found.insert(value);
		});
		return found;
	}

	inline std::set<std::string> leaks(std::string const& originalFile, DcmItem& loaded)
	{
		DcmFileFormat file;
		if (file.loadFile(originalFile.c_str()).bad())
			return {"cannot read " + originalFile};
		return leaks(*file.getDataset(), loaded);
	}

	inline std::string describe(std::set<std::string> const& values)
	{
		std::string text;
		for (auto const& value : values)
			text += "'" + value + "' ";
		return text;
	}
}
