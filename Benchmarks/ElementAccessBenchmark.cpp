// Reading common-module attributes through the typed accessors against the bare DCMTK call
// findAndGetOFString on the same 200-element dataset, in the same run.
//
// Two datasets: the fixture's "ISO_IR 100" text in plain ASCII (the text reader must look for
// extended characters in the whole item on every read), and the same declaring "ISO_IR 192",
// as datasets are after they have been brought to UTF-8 once.

#include <Dicom/DicomElement.h>

#include <Support/DicomFixtures.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

using namespace Tessaron;

namespace
{
	constexpr unsigned long kElements = 200;

	std::unique_ptr<DcmDataset> makeDataset(char const* characterSet)
	{
		auto spec = TestSupport::SeriesSpec::ct(64, 64, 1);
		spec.specificCharacterSet = characterSet;
		auto dataset = TestSupport::makeSliceDataset(spec, 0);
		dataset->putAndInsertString(DCM_StudyDescription, "CHEST^ROUTINE");
		dataset->putAndInsertString(DCM_SeriesDescription, "AXIAL 2.0 B30f");
		// Fill up with text, numbers and codes in a private group so that searches and character
		// checks see a realistic number of elements, a third of them affected by the character set.
		for (Uint16 element = 0x1000; dataset->card() < kElements; ++element)
		{
			DcmEVR const vrs[] = {EVR_LO, EVR_DS, EVR_CS};
			DcmTag const tag(0x0019, element, DcmVR(vrs[element % 3]));
			dataset->putAndInsertString(tag, element % 3 == 1 ? "12.5\\-3.25" : "FILLER VALUE");
		}
		return dataset;
	}

	DcmDataset& dataset(bool utf8)
	{
		static auto const latin1 = makeDataset("ISO_IR 100");
		static auto const unicode = makeDataset("ISO_IR 192");
		return utf8 ? *unicode : *latin1;
	}

	void bareOFString(benchmark::State& state, DcmTagKey const& tag)
	{
		DcmDataset& item = dataset(state.range(0) != 0);
		OFString value;
		for (auto _ : state)
		{
			item.findAndGetOFString(tag, value);
			benchmark::DoNotOptimize(value);
		}
		state.SetLabel(std::to_string(item.card()) + " elements");
	}

	template <typename T>
	void typedElement(benchmark::State& state, DcmTagKey const& tag)
	{
		DcmDataset& item = dataset(state.range(0) != 0);
		Dicom::Element<T> element(item, tag, Dicom::ElementBase::Mandatory);
		for (auto _ : state)
		{
			T value = element.value();
			benchmark::DoNotOptimize(value);
		}
		state.SetLabel(std::to_string(item.card()) + " elements");
	}

	void typedString(benchmark::State& state, DcmTagKey const& tag) { typedElement<std::string>(state, tag); }
	void typedDouble(benchmark::State& state, DcmTagKey const& tag) { typedElement<double>(state, tag); }
	void typedInt(benchmark::State& state, DcmTagKey const& tag) { typedElement<int>(state, tag); }

	void commonModuleBare(benchmark::State& state)
	{
		DcmDataset& item = dataset(state.range(0) != 0);
		OFString id, modality, thickness, number, uid;
		for (auto _ : state)
		{
			item.findAndGetOFString(DCM_PatientID, id);
			item.findAndGetOFString(DCM_Modality, modality);
			item.findAndGetOFString(DCM_SliceThickness, thickness);
			item.findAndGetOFString(DCM_InstanceNumber, number);
			item.findAndGetOFString(DCM_SOPInstanceUID, uid);
			benchmark::DoNotOptimize(uid);
		}
		state.SetItemsProcessed(state.iterations() * 5);
	}

	void commonModuleTyped(benchmark::State& state)
	{
		DcmDataset& item = dataset(state.range(0) != 0);
		Dicom::Element<std::string> id(item, DCM_PatientID);
		Dicom::Element<std::string> modality(item, DCM_Modality);
		Dicom::Element<double> thickness(item, DCM_SliceThickness);
		Dicom::Element<int> number(item, DCM_InstanceNumber);
		Dicom::Element<std::string> uid(item, DCM_SOPInstanceUID);
		for (auto _ : state)
		{
			benchmark::DoNotOptimize(id.value());
			benchmark::DoNotOptimize(modality.value());
			benchmark::DoNotOptimize(thickness.value());
			benchmark::DoNotOptimize(number.value());
			benchmark::DoNotOptimize(uid.value());
		}
		state.SetItemsProcessed(state.iterations() * 5);
	}
}

// Argument 0: "ISO_IR 100" dataset (ASCII text); 1: "ISO_IR 192" dataset.
BENCHMARK_CAPTURE(bareOFString, LO_PatientID, DCM_PatientID)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(typedString, LO_PatientID, DCM_PatientID)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(bareOFString, UI_SOPInstanceUID, DCM_SOPInstanceUID)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(typedString, UI_SOPInstanceUID, DCM_SOPInstanceUID)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(bareOFString, DS_SliceThickness, DCM_SliceThickness)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(typedDouble, DS_SliceThickness, DCM_SliceThickness)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(bareOFString, IS_InstanceNumber, DCM_InstanceNumber)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(typedInt, IS_InstanceNumber, DCM_InstanceNumber)->Arg(0)->Arg(1);
BENCHMARK(commonModuleBare)->Arg(0)->Arg(1);
BENCHMARK(commonModuleTyped)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
