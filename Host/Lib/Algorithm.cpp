/*
 * Implements the plain accessors of Algorithm and IoAlgorithm. The input is stored inside the
 * factory information, so input() and factoryInfo().input are the same list. IoAlgorithm keeps its
 * location in a Parameter named "location" that is bound to the algorithm itself. It can also load
 * its configuration from the global settings block named after its factory identifier.
 */
#include <Host/Lib/Algorithm.h>

#include <Host/Core/GlobalSettings.h>

namespace Tessaron
{
	Algorithm::Algorithm() = default;
	Algorithm::~Algorithm() = default;

	OwningDataList Algorithm::takeOutput()
	{
		// The base keeps no results, so it returns an empty list.
		return OwningDataList();
	}

	int Algorithm::status() const
	{
		return m_status;
	}

	void Algorithm::setStatus(int status)
	{
		m_status = status;
	}

	void Algorithm::setProgress(Progress* progress)
	{
		m_progress = progress;
	}

	Progress* Algorithm::progress() const
	{
		return m_progress;
	}

	Algorithm::FactoryInfo const& Algorithm::factoryInfo() const
	{
		return m_factoryInfo;
	}

	void Algorithm::setFactoryInfo(FactoryInfo info)
	{
		m_factoryInfo = std::move(info);
	}

	DataList const& Algorithm::input() const
	{
		return m_factoryInfo.input;
	}

	void Algorithm::setInput(DataList input)
	{
		// Replaces factoryInfo().input, and identifier and displayName stay as they were.
		m_factoryInfo.input = std::move(input);
	}

	IoAlgorithm::IoAlgorithm(IoMode mode, int ioKind)
	    : m_mode(mode)
	    , m_ioKind(ioKind)
	    , m_location("location", std::string(), *this)
	{
	}

	IoAlgorithm::~IoAlgorithm() = default;

	IoAlgorithm::IoMode IoAlgorithm::mode() const
	{
		return m_mode;
	}

	int IoAlgorithm::ioKind() const
	{
		return m_ioKind;
	}

	std::string IoAlgorithm::location() const
	{
		return m_location.value();
	}

	void IoAlgorithm::setLocation(std::string const& location)
	{
		m_location.setValue(location);
	}

	int IoAlgorithm::supportedLocations() const
	{
		return FileLocation;
	}

	void IoAlgorithm::configureFromGlobalSettings()
	{
		auto const& identifier = factoryInfo().identifier;
		// An algorithm not given an identifier by a factory has no settings block, so nothing is
		// loaded.
		if (identifier.empty())
			return;
		GlobalSettings::load(globalSettingsName(identifier), *this);
	}

	std::string IoAlgorithm::globalSettingsName(std::string const& identifier)
	{
		// For example, "DICOM.X" gives "Algorithms/DICOM.X".
		return "Algorithms/" + identifier;
	}
}
