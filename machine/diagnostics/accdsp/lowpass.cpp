/*
 * Designs a digital Butterworth low-pass and runs it over the three columns of a block.
 * accdsp_Lowpass_Filter turns the cutoff into a fraction of Nyquist, has accdsp_Butterworth_Design
 * compute the coefficients once in double, and then filters column by column. accdsp_Column_Filter
 * starts the output from the incoming state and collects what would run past the block's end as
 * the outgoing state. The coefficients are narrowed to float at each multiplication, so the
 * filtering itself runs in single precision.
 */
#include "lowpass.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double MAX_ORDER = 500.0;

// Prototype poles on the unit circle in the left half plane, pairs by increasing real part with
// the negative imaginary part first, the real pole of an odd order last.
std::vector<accdsp_Complex_t> butterworth_poles(double n)
{
    std::vector<accdsp_Complex_t> poles;
    std::vector<accdsp_Complex_t> upper;
    // Each odd k gives one pole of a conjugate pair, at angle k * pi / (2n) + pi / 2. Order 3 has
    // only k = 1, at 120 degrees, or -0.5 + 0.866i; the real pole -1 completes the three.
    for (double k = 1.0; k <= n - 1.0; k += 2.0) {
        const double theta = k * PI / (2.0 * n) + PI / 2.0;
        upper.emplace_back(std::cos(theta), std::sin(theta));
    }
    // Larger k lies nearer the negative real axis, so walking backwards sorts by real part.
    for (size_t i = upper.size(); i-- > 0;) {
        poles.push_back(std::conj(upper[i]));
        poles.push_back(upper[i]);
    }
    if (std::fmod(n, 2.0) == 1.0)
        poles.emplace_back(-1.0, 0.0);
    return poles;
}

std::vector<float> column(const accdsp_Array_t *array, int32_t index, int32_t length)
{
    // Entries beyond the stored rows stay 0, and surplus rows are ignored, so length may differ
    // from the row count.
    std::vector<float> values(static_cast<size_t>(length), 0.0f);
    const int32_t rows = array->size[0];
    for (int32_t i = 0; i < length && i < rows; i++)
        values[i] = array->data[static_cast<ptrdiff_t>(index) * rows + i];
    return values;
}

// The caller owns the returned array and must release it with accdsp_Array_Free.
accdsp_Array_t *vector_of(const std::vector<float> &values)
{
    accdsp_Array_t *array = nullptr;
    accdsp_Array_Init(&array, 1);
    accdsp_Array_Resize(array, static_cast<int32_t>(values.size()));
    for (size_t i = 0; i < values.size(); i++)
        array->data[i] = values[i];
    return array;
}

void copy_coefficients(const accdsp_Array<double> *from, accdsp_Array<double> *to)
{
    const int32_t count = accdsp_Array_Count(from);
    accdsp_Array_Resize(to, count);
    for (int32_t i = 0; i < count; i++)
        to->data[i] = from->data[i];
}

} // namespace

void accdsp_Butterworth_Design(float order, float wn, accdsp_Array<double> *b, accdsp_Array<double> *a)
{
    double n = static_cast<double>(order);
    // Written as a negated comparison so that NaN, for which every comparison is false, also
    // becomes 0.
    if (!(n >= 0.0))
        n = 0.0;
    if (n > MAX_ORDER)
        n = MAX_ORDER;

    // The tangent bends the cutoff in advance to cancel the frequency warping of the bilinear
    // transform; without it the real cutoff would drift away from wn. At wn = 0.5 the tangent is 1
    // and u is 4.
    const double u = 4.0 * std::tan(static_cast<double>(wn) * PI / 2.0);

    // Bilinear images (sample rate 2) of the frequency-scaled prototype poles.
    const std::vector<accdsp_Complex_t> poles = butterworth_poles(n);
    std::vector<accdsp_Complex_t> c(poles.size() + 1, accdsp_Complex_t(0.0, 0.0));
    c[0] = 1.0;
    for (size_t j = 1; j <= poles.size(); j++) {
        // With order 1 and wn = 0.5 the pole -1 gives scaled = -1 and lambda = 0, so the
        // denominator becomes 1, 0.
        const accdsp_Complex_t scaled = u * poles[j - 1] / 4.0;
        const accdsp_Complex_t lambda = (1.0 + scaled) / (1.0 - scaled);
        c[j] = -lambda * c[j - 1];
        // Multiplies the polynomial so far by (1 - lambda / z). Going downwards keeps c[i - 1] at
        // its old value until it has been used.
        for (size_t i = j - 1; i >= 1; i--)
            c[i] = c[i] - lambda * c[i - 1];
    }
    accdsp_Array_Resize(a, static_cast<int32_t>(c.size()));
    // Conjugate pairs cancel the imaginary parts except for rounding, so only the real part is
    // kept.
    for (size_t i = 0; i < c.size(); i++)
        a->data[i] = c[i].real();

    // Binomial numerator scaled for unit gain at zero frequency.
    const int32_t whole = static_cast<int32_t>(std::trunc(n));
    std::vector<double> beta{1.0};
    // Each step turns one row of Pascal's triangle into the next, again from the top down: 1 1 is
    // extended to 1 1 1 and becomes 1 2 1.
    for (int32_t step = 0; step < whole; step++) {
        beta.push_back(beta.back());
        for (size_t j = beta.size() - 2; j >= 1; j--)
            beta[j] += beta[j - 1];
    }
    double sum_a = 0.0;
    for (size_t i = 0; i < c.size(); i++)
        sum_a += a->data[i];
    double sum_beta = 0.0;
    for (double value : beta)
        sum_beta += value;
    accdsp_Array_Resize(b, static_cast<int32_t>(beta.size()));
    // Makes the sum of b equal the sum of a, so a constant input keeps its level. For order 1 at
    // wn = 0.5 the sums are 1 and 2, giving b = 0.5, 0.5.
    for (size_t k = 0; k < beta.size(); k++)
        b->data[k] = beta[k] * sum_a / sum_beta;
}

void accdsp_Column_Filter(accdsp_Array<double> *b, accdsp_Array<double> *a, const accdsp_Array_t *x,
                          const accdsp_Array_t *zi, accdsp_Array_t *y, accdsp_Array_t *zf)
{
    const int32_t nb = accdsp_Array_Count(b);
    const int32_t na = accdsp_Array_Count(a);
    const int32_t nx = accdsp_Array_Count(x);
    const int32_t nz = (na > nb ? na : nb) - 1;
    const int32_t nzi = accdsp_Array_Count(zi);
    double *bd = b->data;
    double *ad = a->data;
    const float *xd = x->data;
    auto state_in = [&](int32_t k) { return k < nzi ? zi->data[k] : 0.0f; };

    // Kept in a local because ad[0] itself is replaced below. Both arrays are changed for the
    // caller.
    const double a0 = ad[0];
    if (std::isfinite(a0) && a0 != 0.0 && a0 != 1.0) {
        for (int32_t k = 0; k < nb; k++)
            bd[k] /= a0;
        for (int32_t k = 1; k < na; k++)
            ad[k] /= a0;
        ad[0] = 1.0;
    }

    accdsp_Array_Resize(y, nx);
    float *yd = y->data;
    // State value k is the part of output k already owed by earlier blocks, so the output starts
    // from it. This happens before any input is read, so x and y must be different arrays.
    for (int32_t k = 0; k < nx; k++)
        yd[k] = k < nz ? state_in(k) : 0.0f;
    accdsp_Array_Resize(zf, nz > 0 ? nz : 0);
    float *zd = zf->data;
    for (int32_t k = 0; k < nz; k++)
        zd[k] = 0.0f;

    // Without feedback, outputs do not depend on each other, so a long enough block can be summed
    // one coefficient at a time.
    if (na == 1 && nx >= 2 * nb) {
        for (int32_t j = 0; j < nb; j++)
            for (int32_t k = j; k < nx; k++)
                yd[k] += static_cast<float>(bd[j]) * xd[k - j];
    } else {
        for (int32_t j = 0; j < nx; j++) {
            const int32_t left = nx - j;
            for (int32_t k = 0; k < (nb < left ? nb : left); k++)
                yd[j + k] += xd[j] * static_cast<float>(bd[k]);
            // By now yd[j] holds the state, all earlier contributions and its own input, so it is
            // final. Only then may it be fed back into later outputs.
            const float v = -yd[j];
            for (int32_t k = 1; k < (na < left ? na : left); k++)
                yd[j + k] += static_cast<float>(ad[k]) * v;
        }
    }

    // A block shorter than the state leaves part of it unused; that part moves down by nx. With nz
    // = 3 and nx = 2, zi[2] becomes zf[0].
    if (nz > nx)
        for (int32_t k = 0; k < nz - nx; k++)
            zd[k] = state_in(nx + k);
    // Starts at the first sample whose coefficients reach past the block and adds the products the
    // main loop cut off. With b = 0.5, 0.5, a = 1, 0 and input 1, 1, the output is 0.5, 1 and the
    // state is 0.5, which the next block's first output starts from.
    for (int32_t j = (nx - nb + 1 > 0 ? nx - nb + 1 : 0); j < nx; j++)
        for (int32_t k = 0; k < nb - (nx - j); k++)
            zd[k] += xd[j] * static_cast<float>(bd[nx - j + k]);
    for (int32_t j = (nx - na + 1 > 0 ? nx - na + 1 : 0); j < nx; j++)
        for (int32_t k = 0; k < na - (nx - j); k++)
            zd[k] += -yd[j] * static_cast<float>(ad[nx - j + k]);
}

void accdsp_Lowpass_Filter(const accdsp_Array_t *x, const accdsp_Array_t *zi, float order,
                           float cutoff_hz, float sample_rate_hz, accdsp_Array_t *y,
                           accdsp_Array_t *zf)
{
    accdsp_Ensure_Initialized();

    const int32_t n = x->size[0];
    const int32_t m = zi->size[0];
    accdsp_Array_Resize(y, n, 3);
    accdsp_Array_Resize(zf, m, 3);
    // Outputs are cleared before the inputs are read, so y must not be x and zf must not be zi,
    // even when a caller feeds the state back on the next call.
    for (int32_t i = 0; i < n * 3; i++)
        y->data[i] = 0.0f;
    for (int32_t i = 0; i < m * 3; i++)
        zf->data[i] = 0.0f;

    // The design expects a fraction of half the sample rate: 10 Hz at 100 Hz gives 0.2.
    const float wn = cutoff_hz / (sample_rate_hz / 2.0f);
    accdsp_Array<double> *b = nullptr;
    accdsp_Array<double> *a = nullptr;
    accdsp_Array<double> *b_column = nullptr;
    accdsp_Array<double> *a_column = nullptr;
    accdsp_Array_Init(&b, 1);
    accdsp_Array_Init(&a, 1);
    accdsp_Array_Init(&b_column, 1);
    accdsp_Array_Init(&a_column, 1);
    accdsp_Butterworth_Design(order, wn, b, a);
    const int32_t nz = (accdsp_Array_Count(a) > accdsp_Array_Count(b) ? accdsp_Array_Count(a)
                                                                        : accdsp_Array_Count(b)) - 1;

    accdsp_Array_t *y_column = nullptr;
    accdsp_Array_t *zf_column = nullptr;
    accdsp_Array_Init(&y_column, 1);
    accdsp_Array_Init(&zf_column, 1);
    for (int32_t k = 0; k < 3; k++) {
        // Fresh copies: the column filter's normalisation never carries over to the next column.
        copy_coefficients(b, b_column);
        copy_coefficients(a, a_column);
        accdsp_Array_t *x_column = vector_of(column(x, k, n));
        accdsp_Array_t *zi_column = vector_of(column(zi, k, nz < m ? nz : m));
        accdsp_Column_Filter(b_column, a_column, x_column, zi_column, y_column, zf_column);
        for (int32_t i = 0; i < n; i++)
            y->data[static_cast<ptrdiff_t>(k) * n + i] = y_column->data[i];
        // If m exceeds nz, the remaining rows keep the zeros set above; if it is smaller, the
        // surplus state is dropped.
        for (int32_t i = 0; i < nz && i < m; i++)
            zf->data[static_cast<ptrdiff_t>(k) * m + i] = zf_column->data[i];
        // These two are created anew for each column and so are freed here, while y_column and
        // zf_column are resized and reused until the loop ends.
        accdsp_Array_Free(&x_column);
        accdsp_Array_Free(&zi_column);
    }
    accdsp_Array_Free(&y_column);
    accdsp_Array_Free(&zf_column);
    accdsp_Array_Free(&b);
    accdsp_Array_Free(&a);
    accdsp_Array_Free(&b_column);
    accdsp_Array_Free(&a_column);
}
