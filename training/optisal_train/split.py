"""The person-level split of the whole training pipeline: which people are
test-only (their photos and composites are never trained on), which ten
training people validate, and the person a face photo shows.

People are named as the composites' manifests name them: "london/NNN" (the
London set's face id), "canada/<photo name>" and "lisa"."""
import os


def person_of(rel):
    """The person of a photo given by its path under the face data
    ('neutral_front/005_03.jpg' -> 'london/005')."""
    folder, name = rel.split("/", 1)
    stem = os.path.splitext(name)[0]
    if folder in ("neutral_front", "smiling_front"):
        return "london/" + stem[:3]
    if folder == "canada":
        return "canada/" + stem
    if folder == "lisa":
        return "lisa"
    raise ValueError("unknown face folder: " + rel)


def is_test_person(person):
    """Test-only people: every Canada person and every London person whose face
    id is a multiple of 5. A name of no known set is refused rather than
    guessed, so that no unknown person is taken for a training one."""
    if person.startswith("canada/"):
        return True
    if person.startswith("london/"):
        fid = person[len("london/"):]
        if not (len(fid) == 3 and fid.isdigit()):
            raise ValueError("unparsable London person %r" % person)
        return int(fid) % 5 == 0
    if person == "lisa":
        return False
    raise ValueError("unknown person %r" % person)


def validation_people(all_people):
    """Ten London people among the training ones, spread over the id range."""
    train = sorted(p for p in all_people
                   if p.startswith("london/") and not is_test_person(p))
    return set(train[3::9][:10])
