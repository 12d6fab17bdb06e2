"""The extracted spectrum as a FITS file.

The file is a FITS table in its first extension with the columns
``wavelength`` (A), ``flux``, ``uncertainty`` (a standard deviation, in the
flux's unit) and ``mask`` (0 good; the bits of
:mod:`slitkit.longslit.extract`), which ``specutils.Spectrum1D.read(path)``
reads without a format argument (its ``tabular-fits`` reader: wavelength,
flux and uncertainty). That reader knows no mask, so the flux and
uncertainty of a masked bin are written as NaN: nothing masked reads as a
measurement. :func:`read_spectrum` gives the ``Spectrum1D`` with its mask
and the measured values of masked bins where they exist.

The header records what the spectrum is: its flux unit and what it means
(``BUNIT``, ``FLUXDEF``), whether the wavelengths are in air or vacuum
(``AIRORVAC``, as the line list), the extraction, the wavelength
solution's and the tilt's figures, the inputs and the slitkit version.
"""

import numpy as np

from ._errors import InputError

__all__ = ["write_spectrum", "read_spectrum"]


def write_spectrum(
    path,
    spectrum,
    *,
    unit="adu",
    flux_meaning="counts per bin of the mean exposure",
    medium="air",
    header=None,
    per_angstrom=False,
    overwrite=False,
):
    """Write a spectrum on a wavelength grid as a FITS table.

    Parameters
    ----------
    path : str
        The output file; written under a temporary name in its folder and
        renamed when complete.
    spectrum : slitkit.longslit.Spectrum
        Wavelengths, flux, variance and mask (:func:`slitkit.longslit.rebin`).
    unit : str or astropy.units.Unit, optional
        The flux unit (default adu, the combined frame's).
    flux_meaning : str, optional
        What a flux value is, written as ``FLUXDEF``.
    medium : {"air", "vacuum"}, optional
        The wavelengths' medium (that of the line list).
    header : mapping, optional
        Cards (keyword -> value or (value, comment)); ``HISTORY`` values may
        be a list of lines.
    per_angstrom : bool, optional
        Write the flux per Angstrom (each bin's flux and uncertainty divided
        by its width; the unit becomes `unit` / Angstrom and ``FLUXDEF`` says
        so) instead of per bin.
    overwrite : bool, optional
        Replace an existing file.

    Returns
    -------
    str
        The path written.

    Raises
    ------
    slitkit.InputError
        A medium other than air or vacuum, arrays of different lengths.
    OSError
        The output exists (without `overwrite`) or cannot be written.
    """
    import astropy.units as u
    from astropy.io import fits
    from ._output import atomic_output

    if medium not in ("air", "vacuum"):
        raise InputError(f"write_spectrum: medium must be 'air' or 'vacuum', got {medium!r}")
    wave = np.asarray(spectrum.wavelength, dtype=np.float64)
    flux = np.asarray(spectrum.flux, dtype=np.float64)
    var = np.asarray(spectrum.variance, dtype=np.float64)
    mask = np.asarray(spectrum.mask).astype(np.int16)
    if not (wave.shape == flux.shape == var.shape == mask.shape) or wave.ndim != 1:
        raise InputError(
            "write_spectrum: wavelength, flux, variance and mask must be 1-d arrays " "of one length"
        )
    unit = u.Unit(unit)
    if per_angstrom:
        width = np.abs(np.diff(np.asarray(spectrum.edges, dtype=np.float64)))
        flux = flux / width
        var = var / width**2
        unit = unit / u.AA
        flux_meaning = flux_meaning.replace("per bin", "per Angstrom")
    bad = (mask != 0) | ~(var > 0) | ~np.isfinite(flux)
    std = np.where(bad, np.nan, np.sqrt(np.where(var > 0, var, 0.0)))
    cols = [
        fits.Column(name="wavelength", format="D", unit="Angstrom", array=wave),
        fits.Column(
            name="flux",
            format="D",
            unit=unit.to_string("fits"),
            array=np.where(bad, np.nan, flux),
        ),
        fits.Column(name="uncertainty", format="D", unit=unit.to_string("fits"), array=std),
        fits.Column(name="mask", format="I", array=mask),
        fits.Column(name="flux_measured", format="D", array=flux),
        fits.Column(name="variance_measured", format="D", array=var),
    ]
    table = fits.BinTableHDU.from_columns(cols, name="SPECTRUM")
    primary = fits.PrimaryHDU()
    h = table.header
    h["BUNIT"] = (unit.to_string("fits"), "flux unit")
    h["FLUXDEF"] = (flux_meaning[:68], "what a flux value is")
    h["AIRORVAC"] = (medium, "wavelengths in air or vacuum (the line list's)")
    h["SPECSYS"] = ("TOPOCENT", "wavelengths as observed")
    h["NMASKED"] = (int(np.count_nonzero(mask)), "bins masked (NaN flux)")
    h["MASKBITS"] = ("1 off slit, 2 unmeasured, 4 not covered, 8 sky edge", "mask column")
    for key, value in (header or {}).items():
        if key.upper() == "HISTORY":
            for line in value if isinstance(value, (list, tuple)) else [value]:
                h.add_history(str(line))
            continue
        if isinstance(value, tuple):
            value, comment = value
        else:
            comment = None
        if isinstance(value, (np.floating, np.integer)):
            value = value.item()
        if isinstance(value, float) and not np.isfinite(value):
            value = str(value)
        key = key.upper()
        if len(key) > 8:
            key = "HIERARCH " + key
        h[key] = (value, comment) if comment else value
    for k in ("OBJECT", "DATE-OBS", "EXPTIME", "INSTRUME"):
        if k in h:
            primary.header[k] = h[k]
    with atomic_output(path, overwrite) as tmp:
        fits.HDUList([primary, table]).writeto(tmp, overwrite=True)
    return path


def read_spectrum(path):
    """Read a spectrum written by :func:`write_spectrum`.

    Returns
    -------
    specutils.Spectrum1D
        Wavelengths (A), flux and uncertainty (``StdDevUncertainty``) as
        measured (masked bins keep their values where they had any), the
        mask (True = masked) and the table's header as ``meta["header"]``.

    Raises
    ------
    slitkit.InputError
        A file without the spectrum's table.
    """
    import astropy.units as u
    from astropy.io import fits
    from astropy.nddata import StdDevUncertainty
    from specutils import Spectrum1D

    with fits.open(path) as hdul:
        if "SPECTRUM" not in hdul:
            raise InputError(f"{path}: no SPECTRUM table (not written by slitkit)")
        hdu = hdul["SPECTRUM"]
        data = hdu.data
        header = hdu.header.copy()
        wave = np.array(data["wavelength"], dtype=np.float64)
        flux = np.array(data["flux_measured"], dtype=np.float64)
        var = np.array(data["variance_measured"], dtype=np.float64)
        mask = np.array(data["mask"]) != 0
    unit = u.Unit(header.get("BUNIT", "adu"))
    std = np.sqrt(np.where(var > 0, var, np.nan))
    return Spectrum1D(
        spectral_axis=wave * u.AA,
        flux=flux * unit,
        uncertainty=StdDevUncertainty(std),
        mask=mask | ~np.isfinite(std),
        meta={"header": header},
    )
