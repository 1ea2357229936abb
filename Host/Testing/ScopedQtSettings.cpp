/*
 * Redirects default QSettings to a private temporary folder for a test's lifetime. The constructor
 * saves the organisation, application name and default format, then points the user-scope INI path
 * at a mkdtemp folder under a random application name. The helpers open a default QSettings each
 * time, so they address whatever file that redirection selects. The destructor restores names and
 * format, resets the INI path to the generic configuration location and removes the folder,
 * ignoring errors.
 */
#include <Host/Testing/ScopedQtSettings.h>

#include <Host/Core/Filesystem.h>

#include <QCoreApplication>
#include <QStandardPaths>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace Tessaron
{
	ScopedQtSettings::ScopedQtSettings()
	    : m_previousOrganization(QCoreApplication::organizationName())
	    , m_previousApplication(QCoreApplication::applicationName())
	    , m_previousFormat(QSettings::defaultFormat())
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "tessaron-qsettings-XXXXXX").string();
		// mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated
		// copy of the pattern.
		std::vector<char> buffer(pattern.begin(), pattern.end());
		buffer.push_back('\0');
		// Throws before any Qt state is changed, so a failed construction leaves the application's
		// settings untouched.
		if (!mkdtemp(buffer.data()))
			throw std::runtime_error("cannot create a temporary Qt settings folder");
		m_folder = buffer.data();

		// A new application name each time: QSettings caches files by path within a process.
		QCoreApplication::setOrganizationName("Tessaron");
		QCoreApplication::setApplicationName(QString::fromStdString(Filesystem::randomPath("Tests-%%%%%%%%").string()));
		QSettings::setDefaultFormat(QSettings::IniFormat);
		QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(m_folder));
	}

	ScopedQtSettings::~ScopedQtSettings()
	{
		QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
		                   QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
		QSettings::setDefaultFormat(m_previousFormat);
		QCoreApplication::setOrganizationName(m_previousOrganization);
		QCoreApplication::setApplicationName(m_previousApplication);
		std::error_code ec;
		std::filesystem::remove_all(m_folder, ec);
	}

	std::string ScopedQtSettings::iniPath() const
	{
		// A default-constructed QSettings resolves its file from the current organisation,
		// application, format and path, so the result follows the constructor's redirection.
		return QSettings().fileName().toStdString();
	}

	void ScopedQtSettings::setValue(QString const& key, QVariant const& value)
	{
		QSettings settings;
		settings.setValue(key, value);
		// sync puts the value on disk at once, so a later reader or writeIni sees it.
		settings.sync();
	}

	void ScopedQtSettings::writeIni(std::string const& text)
	{
		std::filesystem::path const path(iniPath());
		// The file's parent folder may not exist yet; this overload throws if it cannot be
		// created.
		std::filesystem::create_directories(path.parent_path());
		std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
	}
}
