// Writes the entries of DCMTK's data dictionary, read by DCMTK from its default text files, as rows
// of C++ initialisers: tessaron-dictionary-table OUTPUT.
//
// Each row holds an entry's tag range, range restrictions, VR, name, VM, version and private
// creator, in the order that gives DCMTK's own order when the rows are added one after the other
// with DcmDataDictionary::addEntry. The hash table puts an entry that shares its tag with entries of
// other private creators in front of them, so such runs are written last to first.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dchashdi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace
{
	std::string literal(char const* text)
	{
		if (!text)
			return "nullptr";
		std::string out = "\"";
		for (char const* c = text; *c; ++c)
		{
			unsigned char const byte = static_cast<unsigned char>(*c);
			if (*c == '"' || *c == '\\')
				out += '\\';
			if (byte < 0x20 || byte >= 0x7f)
			{
				char escaped[8];
				std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
				out += escaped;
			}
			else
				out += *c;
		}
		return out + "\"";
	}

	std::string row(DcmDictEntry const& entry)
	{
		char numbers[128];
		std::snprintf(numbers, sizeof numbers, "{0x%04x, 0x%04x, 0x%04x, 0x%04x, %d, %d, %d, %d, %d, ", entry.getGroup(),
		              entry.getElement(), entry.getUpperGroup(), entry.getUpperElement(), int(entry.getGroupRangeRestriction()),
		              int(entry.getElementRangeRestriction()), int(entry.getEVR()), entry.getVMMin(), entry.getVMMax());
		return numbers + literal(entry.getTagName()) + ", " + literal(entry.getStandardVersion()) + ", " +
		       literal(entry.getPrivateCreator()) + "},\n";
	}

	/// The hash table's entries in iteration order, each run of one tag written last to first.
	std::vector<DcmDictEntry const*> normalEntriesInAddingOrder(DcmDataDictionary& dictionary)
	{
		std::vector<DcmDictEntry const*> entries;
		for (DcmHashDictIterator it = dictionary.normalBegin(); it != dictionary.normalEnd(); ++it)
			if (*it)
				entries.push_back(*it);
		for (size_t begin = 0; begin < entries.size();)
		{
			size_t end = begin + 1;
			while (end < entries.size() && entries[end]->hash() == entries[begin]->hash())
				++end;
			std::reverse(entries.begin() + long(begin), entries.begin() + long(end));
			begin = end;
		}
		return entries;
	}
}

int main(int argc, char** argv)
{
	if (argc != 2)
	{
		std::cerr << "usage: tessaron-dictionary-table OUTPUT\n";
		return 2;
	}
	// The table stands for the files DCMTK reads by default, whatever the builder's environment says.
	unsetenv(DCM_DICT_ENVIRONMENT_VARIABLE);
	DcmDataDictionary dictionary(OFFalse, OFTrue);
	if (!dictionary.isDictionaryLoaded() || dictionary.numberOfEntries() == 0)
	{
		std::cerr << "tessaron-dictionary-table: DCMTK's dictionary could not be read from " << DCM_DICT_DEFAULT_PATH << "\n";
		return 1;
	}

	std::string text = "// Written by tessaron-dictionary-table from " DCM_DICT_DEFAULT_PATH "; do not edit.\n";
	text += "// Entries that are not repeating:\n";
	for (DcmDictEntry const* entry : normalEntriesInAddingOrder(dictionary))
		text += row(*entry);
	text += "// Repeating entries:\n";
	for (DcmDictEntryListIterator it = dictionary.repeatingBegin(); it != dictionary.repeatingEnd(); ++it)
		text += row(**it);

	std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
	out << text;
	out.close();
	if (!out)
	{
		std::cerr << "tessaron-dictionary-table: cannot write " << argv[1] << "\n";
		return 1;
	}
	return 0;
}
