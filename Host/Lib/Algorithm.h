#pragma once

#include <Host/Core/Configurable.h>
#include <Host/Lib/Data.h>

#include <string>

namespace Tessaron
{
	class Progress;

	/// A unit of work on host data: configure it, `compute()`, read `status()`, then take the
	/// results with `takeOutput()`. An algorithm is used by one thread at a time.
	/// Status: -1 before the first compute; 0 means success; other values are the algorithm's own.
	class Algorithm : public Configurable
	{
	public:
		/// What the factory that made the algorithm recorded: the full identifier ("DICOM.X"),
		/// the display name (the last ";" piece of the registered name) and the input it was
		/// created for. The input is not owned.
		struct FactoryInfo
		{
			std::string identifier;
			std::string displayName;
			DataList input;
		};

		Algorithm();
		Algorithm(Algorithm const&) = delete;
		Algorithm& operator=(Algorithm const&) = delete;
		~Algorithm() override;

		virtual void compute() = 0;

		/// Hands the results to the caller; the algorithm keeps none of them. Empty by default.
		virtual OwningDataList takeOutput();

		virtual int status() const;
		void setStatus(int status);

		/// The progress object long work reports to and polls for cancellation; null by default.
		/// Not owned; it must outlive the computation.
		void setProgress(Progress* progress);
		Progress* progress() const;

		FactoryInfo const& factoryInfo() const;
		void setFactoryInfo(FactoryInfo info);

		/// The input data list, shared with the factory information (`factoryInfo().input`).
		DataList const& input() const;
		void setInput(DataList input);

	private:
		int m_status = -1;
		Progress* m_progress = nullptr;
		FactoryInfo m_factoryInfo;
	};

	/// An algorithm that reads data from, or writes data to, a location (file, folder or URL).
	/// The location is the parameter "location" (text).
	class IoAlgorithm : public Algorithm
	{
	public:
		enum IoMode
		{
			Read = 0,
			Write = 1
		};

		/// Kinds of location an IO algorithm accepts (`supportedLocations()`).
		enum Locations
		{
			FileLocation = 1,
			FolderLocation = 2,
			FileOrFolderLocation = 3
		};

		/// `ioKind` is a host classification kept as given (4 for DICOM IO, 1 for single-object
		/// readers); the host only reports it.
		IoAlgorithm(IoMode mode, int ioKind);
		~IoAlgorithm() override;

		IoMode mode() const;
		int ioKind() const;

		std::string location() const;
		void setLocation(std::string const& location);

		/// Which kinds of location the algorithm accepts; files only by default.
		virtual int supportedLocations() const;

		/// Configures the algorithm from the settings block "Algorithms/<identifier>" of the global
		/// settings, where the identifier is `factoryInfo().identifier`; nothing happens when no such
		/// block is stored or the identifier is empty. Factories call it for each IO algorithm they make.
		virtual void configureFromGlobalSettings();

		/// The settings name `configureFromGlobalSettings` reads: "Algorithms/" + identifier.
		static std::string globalSettingsName(std::string const& identifier);

	private:
		IoMode m_mode;
		int m_ioKind;
		Parameter<std::string> m_location;
	};
}
