// Single files through the cache: parse counting, failures, the CP 246 retry and its isolation
// from other parses, character sets.

#include "CacheTestSupport.h"

#include <Dicom/DicomElement.h>
#include <Dicom/WebClient.h>

#include <Support/DicomFixtures.h>
#include <Support/TestMaterial.h>

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <utility>

namespace fs = std::filesystem;
using namespace CacheTest;
using namespace Tessaron::TestSupport;

namespace
{
	std::string const cp246Notice = " was loaded without CP 246 support. This might affect the values of certain private tags.";

	bool pixelDataInMemory(DcmDataset& dataset)
	{
		DcmElement* pixels = nullptr;
		return dataset.findAndGetElement(DCM_PixelData, pixels).good() && pixels->valueLoaded();
	}

	/// Loads a file that needs CP 246 support again and again through a cache of its own on a
	/// thread of its own, so that the retry without CP 246 support runs while the test parses.
	class Cp246Retrier
	{
	public:
		explicit Cp246Retrier(fs::path const& file)
		    : m_thread([this, path = file.string()] {
			      while (!m_stop)
				      if (m_cache.loadFromFile(path, nullptr, true))
					      ++m_retries;
		      })
		{
		}
		~Cp246Retrier() { stop(); }

		void stop()
		{
			m_stop = true;
			if (m_thread.joinable())
				m_thread.join();
		}
		int retries() const { return m_retries; }
		ErrorCollector& errors() { return m_errors; }

	private:
		DatasetCache m_cache{0};
		ErrorCollector m_errors{m_cache};
		std::atomic<bool> m_stop{false};
		std::atomic<int> m_retries{0};
		std::thread m_thread;
	};
}

class DatasetCacheFile : public CacheFixture
{
};

TEST_F(DatasetCacheFile, SecondLoadIsAHitWithoutParsing)
{
	TempFolder folder;
	fs::path const file = writeSlice(SeriesSpec::ct(16, 16, 1), 0, folder / "slice.dcm");
	DatasetCache cache(64);
	auto const first = cache.loadFromFile(file.string(), nullptr, true);
	ASSERT_TRUE(first);
	EXPECT_EQ(cache.numParses(), 1u);

	fs::remove(file);
	auto const second = cache.loadFromFile(file.string(), nullptr, true);
	EXPECT_EQ(second, first) << "the same object comes from the store";
	EXPECT_EQ(cache.numParses(), 1u);

	std::vector<std::string> names;
	auto const viaUrl = cache.load(Filesystem::Url("file://" + file.string() + "?recursive=1"), &names, nullptr, true);
	ASSERT_EQ(viaUrl.size(), 1u);
	EXPECT_EQ(viaUrl[0], first);
	EXPECT_EQ(names, std::vector<std::string>({file.string()}));
	EXPECT_EQ(cache.numParses(), 1u);
}

TEST_F(DatasetCacheFile, MissingFileIsALoadFailure)
{
	DatasetCache cache(64);
	ErrorCollector errors(cache);
	EXPECT_FALSE(cache.loadFromFile("/no/such/file.dcm", nullptr, true));
	std::vector<std::string> names{"stale"};
	EXPECT_TRUE(cache.load(fileUrl("/no/such/file.dcm"), &names, nullptr, true).empty());
	EXPECT_TRUE(names.empty()) << "the name list is cleared first";

	auto const records = errors.all();
	ASSERT_EQ(records.size(), 2u);
	for (Error const& e : records)
	{
		EXPECT_EQ(e.code, Error::LoadFailed);
		EXPECT_EQ(e.type, Error::Failure);
		EXPECT_EQ(e.message, "No such file or directory: /no/such/file.dcm");
	}
	EXPECT_EQ(cache.size(), 0u);
}

TEST_F(DatasetCacheFile, ValuesReadDecideWhatIsInMemoryWhenADatasetIsHandedOut)
{
	TempFolder folder;
	std::unique_ptr<DcmDataset> source = makeSliceDataset(SeriesSpec::ct(64, 64, 1), 0);
	std::vector<Uint8> const profile(6000, 0x42);
	ASSERT_TRUE(source->putAndInsertUint8Array(DCM_ICCProfile, profile.data(), static_cast<unsigned long>(profile.size())).good());
	writeDataset(*source, folder / "slice.dcm");
	std::string const file = (folder / "slice.dcm").string();

	auto const inMemory = [](DcmDataset& dataset, DcmTagKey const& tag) {
		DcmElement* element = nullptr;
		return dataset.findAndGetElement(tag, element).good() && element->valueLoaded();
	};
	struct Case
	{
		char const* name;
		std::function<std::shared_ptr<DcmDataset>(DatasetCache&)> load;
		bool profileInMemory;   // 6 KB, above what the parse reads
		bool pixelsInMemory;    // 8 KB
	};
	Case const cases[] = {
	    {"load-all flag off", [&](DatasetCache& cache) { return cache.loadFromFile(file, nullptr, false); }, false, false},
	    // The image loader reads the pixels frame by frame into its image: no copy is kept.
	    {"all but pixels",
	     [&](DatasetCache& cache) { return cache.loadFromFile(file, nullptr, DatasetCache::ValuesRead::AllButPixels); }, true, false},
	    {"load-all flag on", [&](DatasetCache& cache) { return cache.loadFromFile(file, nullptr, true); }, true, true},
	};
	for (Case const& c : cases)
	{
		SCOPED_TRACE(c.name);
		DatasetCache cache(0);
		auto const dataset = c.load(cache);
		ASSERT_TRUE(dataset);
		EXPECT_EQ(inMemory(*dataset, DCM_ICCProfile), c.profileInMemory);
		EXPECT_EQ(pixelDataInMemory(*dataset), c.pixelsInMemory);
	}

	// A dataset the store kept for the loader stays as it is: the flag's hand-out is a new read of
	// the file, whole, which takes its place in the store.
	DatasetCache shared(64);
	auto const forLoader = shared.loadFromFile(file, nullptr, DatasetCache::ValuesRead::AllButPixels);
	ASSERT_TRUE(forLoader);
	EXPECT_FALSE(pixelDataInMemory(*forLoader));
	auto const handedOut = shared.loadFromFile(file, nullptr, true);
	ASSERT_TRUE(handedOut);
	EXPECT_NE(handedOut, forLoader) << "a new dataset";
	EXPECT_TRUE(pixelDataInMemory(*handedOut));
	EXPECT_FALSE(pixelDataInMemory(*forLoader)) << "the loader's dataset is left as it was";
	EXPECT_EQ(shared.numParses(), 2u);
	EXPECT_EQ(shared.size(), 1u);
	EXPECT_EQ(shared.loadFromFile(file, nullptr, DatasetCache::ValuesRead::AllButPixels), handedOut)
	    << "the whole one serves every later load";
	EXPECT_EQ(shared.numParses(), 2u);
}

TEST_F(DatasetCacheFile, SeveralThreadsAskingOneStoredFileLeaveEveryHandedOutDatasetAsItWas)
{
	// 200 private OB values of 8 KB, each left in the file by a parse, and 32 KB of pixels.
	TempFolder folder;
	SeriesSpec const spec = SeriesSpec::ct(128, 128, 1);
	std::unique_ptr<DcmDataset> source = makeSliceDataset(spec, 0);
	constexpr int privateValues = 200;
	std::vector<Uint8> const privateBytes(8192, 0x6b);
	for (Uint16 block = 0; block < privateValues / 100; ++block)
	{
		std::string const creator = "TESSARON TEST " + std::to_string(block);
		ASSERT_TRUE(source->putAndInsertString(DcmTagKey(0x0029, static_cast<Uint16>(0x0010 + block)), creator.c_str()).good());
		for (Uint16 element = 0; element < 100; ++element)
		{
			DcmTag tag(DcmTagKey(0x0029, static_cast<Uint16>(((0x10 + block) << 8) | element)), DcmVR(EVR_OB));
			tag.setPrivateCreator(creator.c_str());
			ASSERT_TRUE(source->putAndInsertUint8Array(tag, privateBytes.data(), static_cast<unsigned long>(privateBytes.size())).good());
		}
	}
	writeDataset(*source, folder / "private.dcm");
	std::string const file = (folder / "private.dcm").string();
	std::vector<std::uint8_t> const pixels = pixelBytes(spec, {0});

	// Values in memory of a dataset, and whether every one holds what was written.
	struct Held
	{
		int privateInMemory = 0;
		bool pixelsInMemory = false;
		bool valuesRight = true;
	};
	auto const held = [&](DcmDataset& dataset) {
		Held h;
		for (unsigned long i = 0; i < dataset.card(); ++i)
		{
			DcmElement* element = dataset.getElement(i);
			if (!element->valueLoaded())
				continue;
			Uint8* bytes = nullptr;
			if (element->getTag() == DCM_PixelData)
			{
				h.pixelsInMemory = true;
				h.valuesRight = h.valuesRight && element->getUint8Array(bytes).good() && element->getLength() == pixels.size() &&
				                std::equal(pixels.begin(), pixels.end(), bytes);
			}
			else if (element->getTag().getGroup() == 0x0029 && element->getTag().getElement() >= 0x1000)
			{
				++h.privateInMemory;
				h.valuesRight = h.valuesRight && element->getUint8Array(bytes).good() && element->getLength() == privateBytes.size() &&
				                std::equal(privateBytes.begin(), privateBytes.end(), bytes);
			}
		}
		return h;
	};

	using VR = DatasetCache::ValuesRead;
	VR const asked[] = {VR::Small, VR::AllButPixels, VR::All};
	for (VR const stored : {VR::Small, VR::AllButPixels})
	{
		SCOPED_TRACE("stored with " + std::to_string(static_cast<int>(stored)));
		DatasetCache cache(256);
		ErrorCollector errors(cache);
		std::shared_ptr<DcmDataset> const first = cache.loadFromFile(file, nullptr, stored);
		ASSERT_TRUE(first);
		Held const before = held(*first);

		// The threads only ask; what they got is looked at once they are done (reading one
		// DCMTK object on two threads at once is not safe either).
		constexpr int threads = 4;
		constexpr int rounds = 12;
		std::vector<std::vector<std::pair<VR, std::shared_ptr<DcmDataset>>>> got(threads);
		std::atomic<int> ready{0};
		std::vector<std::thread> askers;
		for (int t = 0; t < threads; ++t)
			askers.emplace_back([&, t] {
				++ready;
				while (ready < threads)
					std::this_thread::yield();
				for (int round = 0; round < rounds; ++round)
				{
					VR const values = asked[(t + round) % 3];
					got[static_cast<std::size_t>(t)].emplace_back(values, cache.loadFromFile(file, nullptr, values));
				}
			});
		for (std::thread& asker : askers)
			asker.join();

		EXPECT_EQ(errors.messages(), std::vector<std::string>());
		Held const after = held(*first);
		EXPECT_EQ(after.privateInMemory, before.privateInMemory) << "the first dataset is left as it was handed out";
		EXPECT_EQ(after.pixelsInMemory, before.pixelsInMemory);
		for (auto const& perThread : got)
			for (auto const& [values, dataset] : perThread)
			{
				ASSERT_TRUE(dataset);
				Held const h = held(*dataset);
				EXPECT_TRUE(h.valuesRight);
				if (values != VR::Small)
				{
					EXPECT_EQ(h.privateInMemory, privateValues) << static_cast<int>(values);
				}
				if (values == VR::All)
				{
					EXPECT_TRUE(h.pixelsInMemory);
				}
			}
	}
}

TEST_F(DatasetCacheFile, Cp246FallbackGivesDatasetAndMinorNotice)
{
	TempFolder folder;
	fs::path const file = writeCp246File(folder / "cp246.dcm");
	DatasetCache cache(64);
	ErrorCollector errors(cache);

	auto const dataset = cache.loadFromFile(file.string(), nullptr, true);
	ASSERT_TRUE(dataset);
	DcmItem* item = nullptr;
	ASSERT_TRUE(dataset->findAndGetSequenceItem(DCM_ReferencedImageSequence, item, 0).good());
	EXPECT_NE(textOrAbsent(*item, DCM_ReferencedSOPInstanceUID), "<absent>");

	auto const records = errors.all();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(records[0].code, Error::NonStandardData);
	EXPECT_EQ(records[0].type, Error::Minor);
	EXPECT_EQ(records[0].message, file.string() + cp246Notice);
	EXPECT_TRUE(dcmEnableCP246Support.get()) << "the switch is on again";
	EXPECT_EQ(cache.numParses(), 2u);
}

TEST_F(DatasetCacheFile, Cp246FallbackInsideAFolder)
{
	TempFolder folder;
	writeSeries(SeriesSpec::ct(8, 8, 3), folder.path());
	fs::path const file = writeCp246File(folder / "IM0002b.dcm");
	DatasetCache cache(64);
	cache.setLoaderThreads(3);
	ErrorCollector errors(cache);
	std::vector<std::string> names;

	auto const datasets = cache.loadFromFolder(folder.path().string(), false, &names, nullptr, true, true);
	EXPECT_EQ(datasets.size(), 4u);
	EXPECT_EQ(names.at(2), file.string());
	auto const records = errors.all();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(records[0].code, Error::NonStandardData);
	EXPECT_EQ(records[0].message, file.string() + cp246Notice);
	EXPECT_TRUE(dcmEnableCP246Support.get());
}

// A file that needs CP 246 support must never be parsed while another thread has switched it
// off for a retry: every parse of the plug-in is serialised against the retry.
TEST_F(DatasetCacheFile, Cp246DependentFileParsesFirstTimeWhileOthersRetry)
{
	fs::path const unSequence = pydicomTestFile("UN_sequence.dcm");
	TESSARON_REQUIRE_FILE(unSequence);
	TempFolder folder;
	fs::path const needsRetry = writeCp246File(folder / "cp246.dcm");
	fs::path const copies = folder / "copies";
	fs::create_directories(copies);
	for (int i = 0; i < 24; ++i)
		fs::copy_file(unSequence, copies / ("UN" + std::to_string(i) + ".dcm"));

	Cp246Retrier retrier(needsRetry);

	DatasetCache reading(0);
	reading.setLoaderThreads(4);
	ErrorCollector readErrors(reading);
	int failures = 0;
	int attempts = 0;
	for (; (attempts < 60 || retrier.retries() < 20) && attempts < 5000; ++attempts)
	{
		if (!reading.loadFromFile(unSequence.string(), nullptr, true))
			++failures;
		if (attempts % 10 == 0)
			failures += 24 - static_cast<int>(reading.loadFromFolder(copies.string(), false, nullptr, nullptr, true, true).size());
	}
	retrier.stop();

	EXPECT_EQ(failures, 0);
	EXPECT_EQ(reading.numParses(), static_cast<std::uint64_t>(attempts + 24 * ((attempts + 9) / 10))) << "no second parse was needed";
	EXPECT_TRUE(readErrors.all().empty());
	EXPECT_GE(retrier.retries(), 20);
	EXPECT_EQ(retrier.errors().withCode(Error::NonStandardData).size(), retrier.errors().all().size());
	EXPECT_TRUE(dcmEnableCP246Support.get());
}

// The same for the parts of a DICOMweb answer and for the instances a DIMSE peer sends: they
// are parsed under the same lock as files.
TEST_F(DatasetCacheFile, Cp246DependentMultipartPartParsesWhileOthersRetry)
{
	fs::path const unSequence = pydicomTestFile("UN_sequence.dcm");
	TESSARON_REQUIRE_FILE(unSequence);
	TempFolder folder;
	fs::path const needsRetry = writeCp246File(folder / "cp246.dcm");
	std::string body;
	{
		std::ifstream in(unSequence, std::ios::binary);
		std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		for (int i = 0; i < 4; ++i)
			body += "--B0UND\r\nContent-Type: application/dicom\r\n\r\n" + bytes + "\r\n";
		body += "--B0UND--\r\n";
	}

	Cp246Retrier retrier(needsRetry);

	int failures = 0;
	int attempts = 0;
	for (; (attempts < 300 || retrier.retries() < 20) && attempts < 20000; ++attempts)
	{
		auto const result = Dicom::WebDetail::readMultipart("multipart/related; type=\"application/dicom\"; boundary=B0UND", body);
		if (!result || result.value().size() != 4)
			++failures;
	}
	retrier.stop();

	EXPECT_EQ(failures, 0) << "of " << attempts;
	EXPECT_GE(retrier.retries(), 20);
	EXPECT_TRUE(dcmEnableCP246Support.get());
}

TEST_F(DatasetCacheFile, Gb18030WithCodeExtensionsIsConvertedAndDeclaredUtf8)
{
	fs::path const source = pydicomCharsetFile("chrX2.dcm");
	TESSARON_REQUIRE_FILE(source);
	TempFolder folder;
	{
		auto file = readFile(source);
		file->getDataset()->putAndInsertString(DCM_SpecificCharacterSet, "\\GB18030");
		writeDataset(*file->getDataset(), folder / "gb.dcm");
	}
	DatasetCache cache(64);
	ErrorCollector errors(cache);
	auto const datasets = cache.loadFromFolder(folder.path().string(), false, nullptr, nullptr, true, true);
	ASSERT_EQ(datasets.size(), 1u);

	auto const records = errors.withCode(Error::CharacterSetConversion);
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(records[0].message, "File " + (folder / "gb.dcm").string() +
	                                  " not conforming to DICOM standard: character set GB18030 doesn't support code extensions.");
	EXPECT_EQ(textOrAbsent(*datasets[0], DCM_SpecificCharacterSet), "ISO_IR 192");
	// A later text read must not convert the converted values once more.
	EXPECT_EQ(Element<std::string>(*datasets[0], DCM_PatientName).value(), "Wang^XiaoDong=\xe7\x8e\x8b^\xe5\xb0\x8f\xe4\xb8\x9c=");
}

TEST_F(DatasetCacheFile, LatinTextArrivesAsUtf8)
{
	fs::path const source = pydicomCharsetFile("chrGerm.dcm");
	TESSARON_REQUIRE_FILE(source);
	DatasetCache cache(0);
	ErrorCollector errors(cache);
	auto const dataset = cache.loadFromFile(source.string(), nullptr, true);
	ASSERT_TRUE(dataset);
	EXPECT_EQ(textOrAbsent(*dataset, DCM_SpecificCharacterSet), "ISO_IR 192");
	EXPECT_EQ(textOrAbsent(*dataset, DCM_PatientName), "\xc3\x84neas^R\xc3\xbc""diger");
	EXPECT_TRUE(errors.all().empty());
}

// Every Patient's Name of pydicom's character set files, top level and inside the sequence items
// (one of them with its own Specific Character Set), reads as pydicom decodes it; the Japanese
// ISO 2022 sets included. Expected texts checked with pydicom (the trailing empty "=" component of
// the Chinese names is part of the stored value; pydicom's display drops it).
TEST_F(DatasetCacheFile, PatientNamesOfEveryCharacterSetFileReadAsPydicomDecodesThem)
{
	struct Case
	{
		char const* file;
		int item;  ///< -1: top level; else the item of Requested Procedure Code Sequence
		char const* patientName;
	};
	Case const cases[] = {
	    {"chrArab.dcm", -1, "قباني^لنزار"},
	    {"chrFren.dcm", -1, "Buc^Jérôme"},
	    {"chrFrenMulti.dcm", -1, "Buc^Jérôme"},
	    {"chrGerm.dcm", -1, "Äneas^Rüdiger"},
	    {"chrGreek.dcm", -1, "Διονυσιος"},
	    {"chrH31.dcm", -1, "Yamada^Tarou=山田^太郎=やまだ^たろう"},
	    {"chrH32.dcm", -1, "ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう"},
	    {"chrHbrw.dcm", -1, "שרון^דבורה"},
	    {"chrI2.dcm", -1, "Hong^Gildong=洪^吉洞=홍^길동"},
	    {"chrJapMulti.dcm", -1, "やまだ^たろう"},
	    {"chrJapMultiExplicitIR6.dcm", -1, "やまだ^たろう"},
	    {"chrKoreanMulti.dcm", -1, "김희중"},
	    {"chrRuss.dcm", -1, "Люкceмбypг"},
	    {"chrSQEncoding.dcm", 0, "ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう"},
	    {"chrSQEncoding1.dcm", 0, "ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう"},
	    {"chrX1.dcm", -1, "Wang^XiaoDong=王^小東="},
	    {"chrX2.dcm", -1, "Wang^XiaoDong=王^小东="},
	};
	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.file);
		fs::path const source = pydicomCharsetFile(c.file);
		TESSARON_REQUIRE_FILE(source);
		DatasetCache cache(0);
		ErrorCollector errors(cache);
		auto const dataset = cache.loadFromFile(source.string(), nullptr, true);
		ASSERT_TRUE(dataset);
		EXPECT_TRUE(errors.withCode(Error::CharacterSetConversion).empty());
		EXPECT_EQ(textOrAbsent(*dataset, DCM_SpecificCharacterSet), "ISO_IR 192");
		DcmItem* item = dataset.get();
		if (c.item >= 0)
		{
			item = nullptr;
			ASSERT_TRUE(dataset->findAndGetSequenceItem(DCM_RequestedProcedureCodeSequence, item, c.item).good());
			ASSERT_TRUE(item);
			OFString own;
			if (item->findAndGetOFStringArray(DCM_SpecificCharacterSet, own, OFFalse).good())
			{
				EXPECT_EQ(std::string(own.c_str()), "ISO_IR 192");
			}
		}
		EXPECT_EQ(Element<std::string>(*item, DCM_PatientName).value(), c.patientName);
		EXPECT_EQ(Element<std::string>(*item, DCM_PatientName).value(), c.patientName) << "a second read converts nothing";
	}
}

// A value that cannot be decoded (an escape sequence of no Japanese set) keeps its bytes as
// stored with one Warning for the dataset; the others are decoded, and no Latin-1 is assumed.
TEST_F(DatasetCacheFile, UndecodableJapaneseValueKeepsItsBytesWithOneWarning)
{
	fs::path const source = pydicomCharsetFile("chrH32.dcm");
	TESSARON_REQUIRE_FILE(source);
	TempFolder folder;
	std::string const broken = "\x1b$)CAB^\xd4\xcf";
	{
		auto file = readFile(source);
		file->getDataset()->putAndInsertString(DCM_PatientName, broken.c_str());
		file->getDataset()->putAndInsertString(DCM_PatientComments, broken.c_str());
		file->getDataset()->putAndInsertString(DCM_StudyDescription, "\xd4\xcf\xc0\xde\x1b$B;3ED");
		writeDataset(*file->getDataset(), folder / "jp.dcm");
	}
	DatasetCache cache(0);
	ErrorCollector errors(cache);
	auto const dataset = cache.loadFromFile((folder / "jp.dcm").string(), nullptr, true);
	ASSERT_TRUE(dataset);
	auto const records = errors.withCode(Error::CharacterSetConversion);
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(records[0].type, Error::Warning);
	EXPECT_EQ(records[0].message.find("Latin1"), std::string::npos);
	EXPECT_EQ(textOrAbsent(*dataset, DCM_SpecificCharacterSet), "ISO_IR 192");
	EXPECT_EQ(Element<std::string>(*dataset, DCM_PatientName).value(), broken);
	EXPECT_EQ(Element<std::string>(*dataset, DCM_StudyDescription).value(), "ﾔﾏﾀﾞ山田");
}

// Converted Japanese datasets, saved as they stand (UTF-8, "ISO_IR 192"), read back in pydicom with
// the names pydicom reads from the originals, nested items included.
TEST_F(DatasetCacheFile, ConvertedJapaneseDatasetsSaveAsPydicomReadsTheOriginals)
{
	std::string const names = "import pydicom, sys\n"
	                          "ds = pydicom.dcmread(sys.argv[1])\n"
	                          "items = [ds] + list(ds.get('RequestedProcedureCodeSequence', []))\n"
	                          "print('|'.join(str(i.get('PatientName', '')) for i in items))\n";
	for (char const* name : {"chrH31.dcm", "chrH32.dcm", "chrSQEncoding.dcm", "chrSQEncoding1.dcm"})
	{
		SCOPED_TRACE(name);
		fs::path const source = pydicomCharsetFile(name);
		TESSARON_REQUIRE_FILE(source);
		DatasetCache cache(0);
		auto const dataset = cache.loadFromFile(source.string(), nullptr, true);
		ASSERT_TRUE(dataset);
		TempFolder folder;
		writeDataset(*dataset, folder / "saved.dcm");
		ToolResult const original = runPython(names, {source.string()});
		ToolResult const saved = runPython(names, {(folder / "saved.dcm").string()});
		ASSERT_EQ(original.exitCode, 0) << original.errorOutput;
		ASSERT_EQ(saved.exitCode, 0) << saved.errorOutput;
		EXPECT_EQ(saved.output, original.output);
		EXPECT_NE(original.output.find("山田"), std::string::npos);
	}
}

// A text value stored with an odd length reaches us padded with NUL by DCMTK; the NUL is no text
// and must neither be read nor written back (pydicom and the validator see the value as stored).
TEST_F(DatasetCacheFile, OddLengthTextLosesTheNulPadAndUidsKeepTheirs)
{
	TempFolder folder;
	SeriesSpec spec = SeriesSpec::ct(8, 8, 1);
	std::unique_ptr<DcmDataset> source = makeSliceDataset(spec, 0);
	source->putAndInsertString(DCM_PatientName, "Doe^JX");
	source->putAndInsertString(DCM_InstitutionName, "Odd Clinic");
	writeDataset(*source, folder / "even.dcm", EXS_LittleEndianExplicit);

	// The value "Doe^JX" becomes "Doe^J" stored with length 5 (explicit VR: 2-byte length before it).
	std::ifstream in(folder / "even.dcm", std::ios::binary);
	std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::size_t const at = bytes.find("Doe^JX");
	ASSERT_NE(at, std::string::npos);
	ASSERT_EQ(bytes[at - 2], '\x06');
	bytes[at - 2] = '\x05';
	bytes.erase(at + 5, 1);
	std::ofstream(folder / "odd.dcm", std::ios::binary) << bytes;

	DatasetCache cache(0);
	auto const dataset = cache.loadFromFile((folder / "odd.dcm").string(), nullptr, true);
	ASSERT_TRUE(dataset);
	EXPECT_EQ(Element<std::string>(*dataset, DCM_PatientName).value(), "Doe^J");
	EXPECT_EQ(Element<std::string>(*dataset, DCM_InstitutionName).value(), "Odd Clinic");
	EXPECT_EQ(textOrAbsent(*dataset, DCM_SOPInstanceUID), textOrAbsent(*source, DCM_SOPInstanceUID));

	writeDataset(*dataset, folder / "saved.dcm", EXS_LittleEndianExplicit);
	std::ifstream written(folder / "saved.dcm", std::ios::binary);
	std::string const savedBytes((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
	std::size_t const name = savedBytes.find("Doe^J");
	ASSERT_NE(name, std::string::npos);
	EXPECT_EQ(savedBytes.substr(name - 2, 8), std::string("\x06\x00", 2) + "Doe^J ");
}
